// A program that holds a data folder and restarts itself as the window does after a self-update.
// Usage: relaunch_lock_fixture STATE_DIR, STATE_DIR standing for the data folder.
// The first start locks the folder, writes its pid to STATE_DIR/first, leaves a process that shares the
// lock until STATE_DIR/release appears (the old instance still ending) and relaunches. The new instance
// locks the folder as the program does and writes "locked by PID; mark taken" (or "...; mark left" when
// the restart mark is still in its environment, "refused: TEXT" when it was turned away) to
// STATE_DIR/result.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/data_lock.h"
#include "shell/relaunch.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path state = argv[1];
  const bool relaunched = quilm::app::take_relaunch_mark();
  quilm::app::SetupPaths paths;
  paths.app_data_dir = [&]() -> std::expected<fs::path, std::string> { return state; };
  auto locked = quilm::app::lock_data_folder(paths, relaunched);
  if (fs::exists(state / "first")) {
    const char* mark = std::getenv(quilm::shell::kRelaunchVariable);
    write(state / "result", locked ? "locked by " + std::to_string(::getpid()) + (mark ? "; mark left" : "; mark taken")
                                   : "refused: " + locked.error());
    return 0;
  }
  if (!locked) {
    write(state / "result", "first start refused: " + locked.error());
    return 1;
  }
  // The test waits for this start's output to end: what stays behind writes nowhere.
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  if (::fork() == 0) {
    for (int i = 0; i < 600 && !fs::exists(state / "release"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    _exit(0);
  }
  write(state / "first", std::to_string(::getpid()));
  write(state / "result.tmp", quilm::shell::relaunch(quilm::shell::resolve_executable_path()));
  return 1;
}
