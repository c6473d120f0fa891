// A program that restarts itself as the window's restart does. Usage: relaunch_fixture STATE_DIR [missing].
// The first start leaves descriptor 7 open without close-on-exec and relaunches; the second start writes
// to STATE_DIR/result its arguments, whether descriptor 7 reached it and QUILM_RELAUNCH_MARK. With
// "missing" it relaunches a program that does not exist, writes the answer and exits with 3.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/relaunch.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const fs::path state = argv[1];
  if (fs::exists(state / "first")) {
    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
    const char* mark = std::getenv("QUILM_RELAUNCH_MARK");
    write(state / "result", "args: " + args + "; fd 7: " + (fcntl(7, F_GETFD) == -1 ? "closed" : "open") +
                                "; mark: " + (mark != nullptr ? mark : "none"));
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "missing") {
    write(state / "result", quilm::shell::relaunch(state / "no-such-program"));
    return 3;
  }
  write(state / "first", "");
  const int fd = ::open((state / "first").c_str(), O_RDONLY);
  if (fd < 0 || ::dup2(fd, 7) != 7) return 4;
  write(state / "result", "relaunch returned: " + quilm::shell::relaunch(quilm::shell::resolve_executable_path()));
  return 1;
}
