#include "shell/relaunch.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.h"
#include "platform/process.h"

namespace quilm::shell {
namespace {

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return args;
}

}  // namespace

std::filesystem::path resolve_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::string relaunch(const std::filesystem::path& executable) {
  std::vector<std::string> args = own_command_line();
  if (!args.empty()) args.erase(args.begin());  // argv[0] becomes the executable's path
  platform::SpawnOptions options{.program = executable.string(),
                                 .args = std::move(args),
                                 .pipe_output = false,
                                 .keep_launcher_variables = true,
                                 .set_variables = {std::string(kRelaunchVariable) + "=1"}};
  // A path without a slash would be searched on PATH: only the resolved executable is started.
  if (!executable.is_absolute()) return "Restart failed: the executable's path is not known";
  auto child = platform::spawn(options);
  if (!child) return fmt::format("Restart failed: {}", base::os_error_text(child.error()));
  // The new instance runs on its own; nothing of ours runs at exit.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace quilm::shell
