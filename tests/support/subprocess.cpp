/*
 * Starts real programs for tests and inspects processes through /proc. Both run_process and
 * RunningProgram go through spawn, which applies merged_environment; the first drains stdout and
 * stderr until both close or the deadline passes, the second returns after one line and keeps the
 * child until destruction. unprivileged and hand_to_nobody work as a pair when the tests run as
 * root: one changes the user of the command, the other the owner of its files. The /proc readers
 * treat a process that vanishes midway as absent, since any entry can go between listing and
 * reading.
 */
#include "support/subprocess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quilm::testing {
std::vector<std::string> merged_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Splits at the first '=', so "A=b=c" gives A the value "b=c"; an entry without one is
    // dropped.
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Applied after the inherited variables so that the options win; removing a name that is not set
  // does nothing.
  for (const auto& [key, value] : options.env) {
    if (value) {
      vars[key] = *value;
    } else {
      vars.erase(key);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

namespace {

// Starts `argv` (found on PATH) with the merged environment and `actions`; throws when it cannot.
pid_t spawn(const std::vector<std::string>& argv, const ProcessOptions& options,
            const posix_spawn_file_actions_t& actions) {
  // args and envp only borrow pointers, so argv and env_strings must outlive the spawn call. Both
  // arrays end in a null pointer, and argv needs at least the program name.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto env_strings = merged_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // The error number is the return value, not errno.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  return pid;
}

}  // namespace

std::string built_program(const std::string& name) { return std::string(QUILM_BINARY_DIR) + "/" + name; }

std::string fixture_file(const std::string& name) { return std::string(QUILM_SOURCE_DIR) + "/tests/fixtures/" + name; }

std::optional<std::vector<std::string>> unprivileged(std::vector<std::string> argv, std::string& why) {
  if (::geteuid() != 0) return argv;
  const std::vector<std::string> setpriv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                            "--"};
  if (::access(setpriv[0].c_str(), X_OK) != 0) {
    why = "setpriv is needed to run the case as nobody";
    return std::nullopt;
  }
  // Asks as nobody whether the program is executable, which also covers folders on the way that
  // nobody cannot enter. `test` does not search PATH, so argv[0] has to be a path.
  std::vector<std::string> probe = setpriv;
  probe.insert(probe.end(), {"test", "-x", argv[0]});
  if (run_process(probe).exit_code != 0) {
    why = "nobody cannot run " + argv[0];
    return std::nullopt;
  }
  // {"/b/x", "-v"} becomes setpriv, its options, "--", "/b/x", "-v"; the "--" keeps the program's
  // own options from setpriv.
  argv.insert(argv.begin(), setpriv.begin(), setpriv.end());
  return argv;
}

void hand_to_nobody(const std::filesystem::path& tree) {
  if (::geteuid() != 0) return;
  ::lchown(tree.c_str(), 65534, 65534);
  // With an error code the walk ends on a failure instead of throwing. Links are not followed, and
  // lchown changes a link itself, so nothing outside the tree changes owner.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ::lchown(it->path().c_str(), 65534, 65534);
  }
}

bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The command name may itself hold spaces and parentheses, so the search is for the last ')'.
  // The state letter stands two characters on: in "12 (a) b) S 1" that is S.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

std::vector<int> processes_with_argument(const std::string& argument) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "cmdline");
    std::string word;
    // The words of cmdline are separated by NUL bytes; a process already gone yields none.
    while (std::getline(file, word, '\0')) {
      if (word == argument) {
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        std::getline(comm, command);
        if (command != "quilm-keeper" && process_alive(std::stoi(name))) found.push_back(std::stoi(name));
        // One match is enough, so a repeated argument does not list the process twice.
        break;
      }
    }
  }
  return found;
}

namespace {

// /proc/<pid>/stat: the command name and the fields after it (state, ppid, pgrp, session, …).
struct Stat {
  std::string comm;
  std::vector<std::string> fields;
};

std::optional<Stat> read_stat(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(file, text)) return std::nullopt;
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Stat stat{text.substr(open + 1, close - open - 1), {}};
  // Parsing starts after the name, so fields[0] is the state, fields[1] the parent and fields[3]
  // the session.
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) stat.fields.push_back(field);
  return stat;
}

}  // namespace

int parent_of(int pid) {
  auto stat = read_stat(std::to_string(pid));
  return stat && stat->fields.size() > 1 ? std::stoi(stat->fields[1]) : 0;
}

// Works in two passes over one list of pids: first it collects the sessions of keepers whose
// parent is this process, then it kills the members of those sessions. The sessions must be known
// before any kill, because a server is linked to its keeper here only by the session number.
void kill_own_keepers() {
  std::vector<std::string> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(name);
  }
  const std::string self = std::to_string(getpid());
  std::vector<std::string> sessions;
  for (const auto& pid : pids) {
    auto stat = read_stat(pid);
    if (stat && stat->comm == "quilm-keeper" && stat->fields.size() > 3 && stat->fields[1] == self) {
      sessions.push_back(stat->fields[3]);
    }
  }
  if (sessions.empty()) return;
  for (const auto& pid : pids) {
    // Read afresh, as a process may have ended since the first pass.
    auto stat = read_stat(pid);
    if (!stat || stat->fields.size() <= 3) continue;
    for (const auto& session : sessions) {
      if (stat->fields[3] == session) ::kill(std::stoi(pid), SIGKILL);
    }
  }
}

// The result tells how the child ended: a run killed at the deadline normally has term_signal 9
// and no exit_code, with the output gathered until then.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Close-on-exec keeps these descriptors out of the child; the copies made by dup2 onto 0, 1 and
  // 2 lose the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  pid_t pid = 0;
  try {
    pid = spawn(argv, options, actions);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]}) close(fd);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  // A child that exits without reading its input would otherwise end the test process with
  // SIGPIPE; now the write just fails. The setting is process-wide and stays.
  signal(SIGPIPE, SIG_IGN);
  if (!options.stdin_text.empty()) {
    (void)!write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  }
  // Closing gives the child end of file on its input, at once when stdin_text is empty.
  close(in_pipe[1]);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    // Recomputed each round, so steady output cannot extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN: a hang-up without data must reach read, whose 0
      // closes the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other stream goes on alone.
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  // Collects the child after a kill too, so no zombie is left.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

// Only stdout is piped; stdin and stderr are shared with the test process. No line in time is not
// an error: first_line_ stays empty and the program keeps running.
RunningProgram::RunningProgram(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  try {
    pid_ = spawn(argv, options, actions);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the pipe is closed here.
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_pipe[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  output_ = out_pipe[0];  // open until the end: a later write must not meet a closed pipe
  // Anything read past the line end is dropped: "ready\nmore" gives "ready".
  if (text.find('\n') != std::string::npos) first_line_ = text.substr(0, text.find('\n'));
}

RunningProgram::~RunningProgram() {
  // The check matters because kill with -1 would signal every process it may reach.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (output_ >= 0) close(output_);
}

namespace {

// A "Vm…:" line of /proc/PID/status, in KiB.
std::optional<std::uint64_t> status_kib(int pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(key)) continue;
    try {
      // stoull skips the blanks and stops at the unit: "VmRSS:   1234 kB" gives 1234.
      return std::stoull(line.substr(key.size()));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> peak_resident_kib(int pid) { return status_kib(pid, "VmHWM:"); }
std::optional<std::uint64_t> resident_kib(int pid) { return status_kib(pid, "VmRSS:"); }

}  // namespace quilm::testing
