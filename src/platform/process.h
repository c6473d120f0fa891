#pragma once
// Child processes: posix_spawn with a working folder, separate arguments, inherited standard input and
// piped standard output and standard error; no other descriptor reaches the child. Each child is held
// through a pidfd, so a signal or an exit test never reaches a process that reused its pid.
//
// Every child starts with SIGPIPE ignored (starting one makes this process ignore it too; a child
// inherits only an ignored disposition), so a pipe that lost its reader gives EPIPE, never death. Its
// environment is this process's without the launcher's own variables (QUILM_*, VELMORACP_*) unless the
// options keep them.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>


namespace quilm::platform {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct SpawnOptions {
  // Searched on PATH when it holds no slash; otherwise taken as written (relative to `working_dir`).
  std::string program;
  std::vector<std::string> args;  // argv[1..]
  std::optional<std::filesystem::path> working_dir;
  // Connect standard output and standard error to pipes (otherwise they are inherited).
  bool pipe_output = true;
  // Lead a process group of its own: signals then reach the whole group, the terminal's Ctrl+C and
  // hang-up do not. Standard input is /dev/null instead when ours is a terminal, which a process outside
  // the terminal's foreground group cannot read without being stopped.
  bool own_process_group = false;
  // Keep the launcher's own variables in the environment: for a new instance of the launcher itself.
  bool keep_launcher_variables = false;
  // "NAME=value" entries set in the child's environment on top of the rest (a variable of that name is
  // replaced).
  std::vector<std::string> set_variables;
  // Standard input on /dev/null, whatever ours is.
  bool null_stdin = false;
  // A session (and so a process group) of its own, with standard input, output and error on /dev/null:
  // nothing sent to our group or session, and no terminal, reaches it. Output is not piped then.
  bool own_session = false;
  // Descriptors that reach the child as 3, 4, … in this order (all others are closed).
  std::vector<int> pass_fds;
};

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // exited normally
  std::optional<int> signal;  // ended by a signal
  bool success() const { return code && *code == 0; }
};

// A spawned child. Move-only. Releasing it (destruction) never kills the process; a child whose exit
// has not been collected yet is reaped in the background once it ends.
//
// A child that leads its own group counts as running while its group lives: after the leader itself
// has exited it stays unreaped (so its group id cannot be reused) until no other live process is left
// in the group. Processes that leave the group on purpose (setsid, setpgid) are out of reach.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept = default;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Non-blocking exit test: the status once the child (and, for a group leader, its group) has exited,
  // collected once, then remembered; nullopt while it runs.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // The status collected by an earlier test, if any.
  const std::optional<ExitStatus>& exit_status() const { return status_; }

  // SIGTERM (a polite request) and SIGKILL, sent through the pidfd, or to the whole group when the
  // child leads one (its leader is unreaped then). Signalling a child whose exit has been collected
  // fails with ESRCH.
  std::expected<void, std::error_code> terminate();
  std::expected<void, std::error_code> kill();

  // A descriptor that turns readable once the child itself has exited (for a group leader: the leader,
  // not yet its group); -1 once the exit has been collected.
  int exit_fd() const { return status_ ? -1 : pidfd_.get(); }

  // Waits on the runtime, without holding a thread, until the child exits, and collects its status.
  boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> async_wait();

  // The read ends of the output pipes (empty when not piped or already taken).
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

 private:
  friend std::expected<Child, std::error_code> spawn(const SpawnOptions& options);
  std::expected<void, std::error_code> send_signal(int sig);
  void release();

  pid_t pid_ = -1;
  bool leads_group_ = false;
  UniqueFd pidfd_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
};

// Starts the program. The error is the spawn's errno (program not found, working folder missing …).
std::expected<Child, std::error_code> spawn(const SpawnOptions& options);

// The process's start time as the kernel counts it (clock ticks after boot, /proc/<pid>/stat field 22);
// nullopt when there is no such process. With the pid it names one process for good: a reused pid has a
// later start time.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

// What /proc/<pid>/stat says of a process: its state letter (field 3; 'Z' for a zombie), process group,
// session and start time (fields 5, 6 and 22); nullopt when there is no such process.
struct ProcessStat {
  char state = '?';
  pid_t group = 0;
  pid_t session = 0;
  std::uint64_t start_ticks = 0;
  bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};
std::optional<ProcessStat> process_stat(pid_t pid);

// What an external program left behind after running to its end.
struct ProgramOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Output lines handed on as they arrive are cut to this many bytes.
inline constexpr std::size_t kMaxOutputLineBytes = 1000;

// One line of a program's standard output or standard error, as it arrives: the bytes up to a line feed
// or a carriage return (progress rewritten in place is a line each time), without it, as UTF-8 text with
// U+FFFD for bad bytes. Lines of nothing but white space are skipped; a longer line keeps its first
// kMaxOutputLineBytes bytes, cut at a character boundary, and the rest of it is dropped.
using OutputLineHandler = std::function<void(std::string_view line)>;

// Runs a program to its end with standard input inherited and both outputs collected in memory; no time
// limit. `on_line`, when set, hears each line of both outputs in the order they are read, on the
// caller's executor, all before this returns. Fails only when the program cannot be started or awaited.
boost::asio::awaitable<std::expected<ProgramOutput, std::error_code>> run_program(SpawnOptions options,
                                                                                  OutputLineHandler on_line = {});

}  // namespace quilm::platform
