// A program that installs a signed new build over itself and restarts into it, as the window does after
// a self-update. Usage: self_replace_fixture STATE_DIR, where STATE_DIR holds "new" (the new build),
// "signature" (the Base64 of its .minisig) and "pubkey" (the Base64 of the key file). A second start of
// this old build (the restart reaching the replaced file) writes "old build ran again" to STATE_DIR/result.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "shell/relaunch.h"
#include "shell/self_update.h"

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path executable = quilm::shell::resolve_executable_path();
  const fs::path state = argv[1];
  if (fs::exists(state / "installed")) {
    write(state / "result", "old build ran again");
    return 0;
  }
  const fs::path downloaded = executable.parent_path() / ".quilm-update-fixture";
  fs::copy_file(state / "new", downloaded, fs::copy_options::overwrite_existing);
  quilm::shell::UpdateOffer offer{
      "0.2.0", "0.1.6", std::nullopt, std::nullopt, "https://unused.example/quilm", read(state / "signature")};
  if (auto installed = quilm::shell::install_update(read(state / "pubkey"), offer, downloaded, executable);
      !installed) {
    write(state / "result", "install failed: " + installed.error());
    return 1;
  }
  write(state / "installed", "");
  write(state / "result", quilm::shell::relaunch(executable));
  return 1;
}
