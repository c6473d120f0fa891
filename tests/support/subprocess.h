#pragma once
// Runs a program to completion and collects what it wrote, for tests that need a real process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quilm::testing {

struct ProcessResult {
  std::optional<int> exit_code;    // set when the process exited
  std::optional<int> term_signal;  // set when a signal ended it
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables to set (a value) or remove (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::chrono::milliseconds timeout{30000};
  std::string stdin_text;
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// This process's environment with `options.env` applied, as "NAME=value" entries.
std::vector<std::string> merged_environment(const ProcessOptions& options);

// A program that runs until it is killed: started with `options.env`, its first line of standard output
// read within `options.timeout`; killed (SIGKILL) and collected when the object goes.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& argv, const ProcessOptions& options);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  int pid() const { return pid_; }
  // Without its line end; empty when none came in time.
  const std::string& first_line() const { return first_line_; }

 private:
  int pid_ = -1;
  int output_ = -1;
  std::string first_line_;
};

// The peak resident memory of a live process (VmHWM), in KiB; none when it cannot be read.
std::optional<std::uint64_t> peak_resident_kib(int pid);
// Its resident memory now (VmRSS), in KiB.
std::optional<std::uint64_t> resident_kib(int pid);

// Path of a program built into the build folder (fixtures, the executables).
std::string built_program(const std::string& name);

// Path of a file in the source tree's tests/fixtures/.
std::string fixture_file(const std::string& name);

// Runs of a program as an unprivileged user, for what depends on permission bits (root passes them all).
// When this process is root: setpriv in front of `argv`, as nobody (65534, no groups). Otherwise `argv`
// unchanged. None, with the reason in `why`, where setpriv is missing or nobody cannot run the program.
std::optional<std::vector<std::string>> unprivileged(std::vector<std::string> argv, std::string& why);

// Hands `tree` and everything in it to nobody when this process is root (nothing otherwise).
void hand_to_nobody(const std::filesystem::path& tree);

// Whether the process exists and is not a zombie (an orphan's zombie may stay until its new parent
// collects it).
bool process_alive(int pid);

// The live processes whose command line holds `argument` as one of its words; console keepers, which carry
// their server's command line, are not counted.
std::vector<int> processes_with_argument(const std::string& argument);

// The parent process id of a process; 0 when it is gone.
int parent_of(int pid);

// Kills the console keepers that this process started and every process of their sessions (the servers
// under them): what a test left running would otherwise wait for a launcher for good.
void kill_own_keepers();

}  // namespace quilm::testing
