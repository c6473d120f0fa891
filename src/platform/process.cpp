/*
 * Starts child processes with posix_spawn, watches them through pidfds and collects their output
 * in Asio coroutines. spawn prepares descriptors, signal state and environment, then returns a
 * Child that owns the pidfd and the read ends of the pipes. try_wait collects the exit of a held
 * child; async_wait calls it between waits, and release hands an uncollected child to
 * reap_when_done. Once status_ is set, the pid is no longer signalled. run_program joins the
 * steps: spawn, read both pipes to their end, then wait. The /proc reader serves both the group
 * test and the process queries.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.h"
#include "core/runtime.h"

extern char** environ;

namespace quilm::platform {
namespace {

std::error_code errno_code(int code) { return {code, std::system_category()}; }

// Straight system calls: glibc's declarations of these lack C linkage in C++.
int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int sys_pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u)); }

// RAII holders for the spawn attribute objects.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

std::expected<std::array<UniqueFd, 2>, std::error_code> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  return std::array<UniqueFd, 2>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The disposition belongs to the whole process, not to one thread or child; setting it again
// before each spawn changes nothing further.
void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

// The launcher's own variables (the setup key among them) are nobody else's business.
bool is_launcher_variable(std::string_view entry) {
  return entry.starts_with("QUILM_") || entry.starts_with("VELMORACP_");
}

bool is_set_by(std::string_view entry, const std::vector<std::string>& set_variables) {
  for (const auto& set : set_variables) {
    // The name keeps its '=', so "PATH=/bin" replaces "PATH=/usr/bin" but leaves "PATH_EXTRA=1"
    // alone.
    const auto name = std::string_view(set).substr(0, set.find('=') + 1);
    if (entry.starts_with(name)) return true;
  }
  return false;
}

// The pointers are borrowed from environ and from options.set_variables, so both must stay
// unchanged until the spawn is done. The closing null ends the list for posix_spawnp.
std::vector<char*> child_environment(const SpawnOptions& options) {
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if ((options.keep_launcher_variables || !is_launcher_variable(*entry)) && !is_set_by(*entry, options.set_variables))
      env.push_back(*entry);
  }
  for (const auto& set : options.set_variables) env.push_back(const_cast<char*>(set.c_str()));
  env.push_back(nullptr);
  return env;
}

// The whole text must be a number: "42" passes, while "42x", "self" and an empty text give
// nullopt. That also filters out the entries of /proc that are not processes.
std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fields of /proc/<pid>/stat after the command name ("pid (comm) state ppid pgrp ..."): [0] is the
// state (field 3), [2] the group id (field 5), [19] the start time (field 22); the first `count` of them.
// Empty when unreadable.
std::vector<std::string> stat_fields(std::string_view pid, std::size_t count) {
  std::vector<std::string> fields;
  UniqueFd fd(::open(("/proc/" + std::string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fields;
  std::array<char, 1024> buffer;
  ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  if (n <= 0) return fields;
  std::string_view stat(buffer.data(), static_cast<std::size_t>(n));
  // The command name may itself hold spaces and parentheses, so the last ')' ends it: "7 (a) b) S
  // 1 7" yields S, 1 and 7.
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  for (std::size_t at = rest.find_first_not_of(" \n"); at != std::string_view::npos && fields.size() < count;
       at = rest.find_first_not_of(" \n", at)) {
    auto end = rest.find_first_of(" \n", at);
    fields.emplace_back(rest.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    // At the end of the text this is npos, from which the next search finds nothing, so the loop
    // stops.
    at = end;
  }
  return fields;
}

// Whether a live (not zombie) process other than the leader belongs to the group.
bool group_has_other_members(pid_t pgid) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return false;
  bool found = false;
  while (!found) {
    dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    auto pid = parse_pid(entry->d_name);
    if (!pid || *pid == pgid) continue;
    auto fields = stat_fields(entry->d_name, 3);
    if (fields.size() < 3 || fields[0] == "Z" || fields[0] == "X") continue;
    found = parse_pid(fields[2]) == pgid;
  }
  closedir(dir);
  return found;
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus status;
  // si_status holds the exit code here and the signal number otherwise: exit(3) gives code 3, a
  // SIGKILL gives signal 9. Just one of the two fields is set.
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

// Waits for a released child to end and collects it, so it does not stay a zombie.
boost::asio::awaitable<void> reap_when_done(int pidfd) {
  // The descriptor takes ownership of the pidfd and closes it when the coroutine ends.
  boost::asio::posix::stream_descriptor descriptor(co_await boost::asio::this_coro::executor, pidfd);
  auto [ec] = co_await descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ec;
  // This collects the child alone: a released group leader is reaped when it ends, without waiting
  // for the rest of its group.
  siginfo_t info{};
  waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
}

// Cuts one output stream into the lines an OutputLineHandler hears.
class OutputLines {
 public:
  explicit OutputLines(const OutputLineHandler& on_line) : on_line_(on_line) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      // Either character ends a line, so "\r\n" ends two; the second is empty and flush drops it.
      const auto end = bytes.find_first_of("\r\n");
      const auto piece = bytes.substr(0, end);
      // One byte past the limit tells a cut character from a whole one; the rest is not kept.
      line_.append(piece.substr(0, kMaxOutputLineBytes + 1 - line_.size()));
      if (end == std::string_view::npos) break;
      flush();
      bytes.remove_prefix(end + 1);
    }
  }

  // The unfinished last line, at the end of the stream.
  void finish() { flush(); }

 private:
  void flush() {
    if (line_.empty()) return;
    const std::string text = base::utf8_lossy(line_);
    line_.clear();
    const std::string_view line = base::utf8_prefix(text, kMaxOutputLineBytes);
    // The view points into the local text, so a handler that keeps the line must copy it.
    if (!base::trim_white_space(line).empty()) on_line_(line);
  }

  const OutputLineHandler& on_line_;
  std::string line_;
};

// Reads a pipe to its end; `on_line`, when given, hears its lines as they come.
boost::asio::awaitable<std::string> read_all(UniqueFd fd, const OutputLineHandler* on_line) {
  std::string data;
  if (!fd) co_return data;
  std::optional<OutputLines> lines;
  // No splitter is made for a null pointer or an empty function; the bytes are then only
  // collected.
  if (on_line != nullptr && *on_line) lines.emplace(*on_line);
  // Ownership moves to the stream, which closes the descriptor; release keeps fd from closing it a
  // second time.
  boost::asio::posix::stream_descriptor stream(co_await boost::asio::this_coro::executor, fd.release());
  std::array<char, 8192> buffer;
  for (;;) {
    // as_tuple delivers the end of the stream as an error value instead of an exception. The bytes
    // are stored before ec is tested, and any error ends the reading with what has arrived so far.
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    data.append(buffer.data(), n);
    if (lines) lines->feed(std::string_view(buffer.data(), n));
    if (ec) break;
  }
  if (lines) lines->finish();
  co_return data;
}

}  // namespace

// other gives up its descriptor before reset closes ours, so each one keeps a single owner.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Child::~Child() { release(); }

Child& Child::operator=(Child&& other) noexcept {
  // Without this test, assigning a child to itself would release it and lose its pidfd.
  if (this != &other) {
    // The child held so far is let go first, so it is still reaped in the background if its exit
    // was not collected.
    release();
    pid_ = other.pid_;
    leads_group_ = other.leads_group_;
    pidfd_ = std::move(other.pidfd_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::move(other.status_);
    other.pid_ = -1;
  }
  return *this;
}

// A moved-from child has no pidfd and a collected one has a status, so neither starts a reaper.
// The pidfd goes to the coroutine, and the reset below then finds nothing to close.
void Child::release() {
  if (pidfd_ && !status_) {
    boost::asio::co_spawn(core::new_strand(), reap_when_done(pidfd_.release()), boost::asio::detached);
  }
  pidfd_.reset();
  stdout_.reset();
  stderr_.reset();
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  if (status_) return status_;
  if (!pidfd_) return std::unexpected(errno_code(EBADF));
  const auto pidfd = static_cast<id_t>(pidfd_.get());
  // A group leader is only looked at: it stays unreaped while its group lives on.
  siginfo_t info{};
  // WNOWAIT leaves the leader as a zombie, which keeps its pid, and so its group id, from being
  // reused. A child that leads no group is collected right here.
  if (waitid(static_cast<idtype_t>(P_PIDFD), pidfd, &info, WEXITED | WNOHANG | (leads_group_ ? WNOWAIT : 0)) != 0) {
    return std::unexpected(errno_code(errno));
  }
  // With WNOHANG, waitid also succeeds when nothing has ended; si_pid is then still 0, which reads
  // as "still running".
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  if (leads_group_) {
    if (group_has_other_members(pid_)) return std::optional<ExitStatus>{};
    // Now the leader is collected for real. The status comes from the first look, so this second
    // result is not needed.
    siginfo_t reaped{};
    waitid(static_cast<idtype_t>(P_PIDFD), pidfd, &reaped, WEXITED | WNOHANG);
  }
  status_ = status_from(info);
  return status_;
}

std::expected<void, std::error_code> Child::send_signal(int sig) {
  if (!pidfd_) return std::unexpected(errno_code(EBADF));
  // A collected child may have left its pid to another process; the pidfd refuses with ESRCH.
  if (status_) return std::unexpected(errno_code(ESRCH));
  // The leader is unreaped, so its group id still names this group.
  int rc = leads_group_ ? ::kill(-pid_, sig) : sys_pidfd_send_signal(pidfd_.get(), sig);
  if (rc != 0) return std::unexpected(errno_code(errno));
  return {};
}

std::expected<void, std::error_code> Child::terminate() { return send_signal(SIGTERM); }
std::expected<void, std::error_code> Child::kill() { return send_signal(SIGKILL); }

boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> Child::async_wait() {
  using namespace std::chrono_literals;
  bool leader_woke = false;
  for (;;) {
    auto tested = try_wait();
    if (!tested) co_return std::unexpected(tested.error());
    if (*tested) co_return **tested;
    // The pidfd of an exited leader stays readable, so waiting on it again would return at once
    // and spin; a timer paces the group test instead.
    if (leader_woke) {
      // The leader has exited but its group lives on: poll the group.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 250ms);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      continue;
    }
    // The stream descriptor closes what it is given, so it gets a duplicate and pidfd_ stays
    // usable for try_wait and signals, even if the wait is abandoned.
    int dup_fd = fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) co_return std::unexpected(errno_code(errno));
    boost::asio::posix::stream_descriptor descriptor(co_await boost::asio::this_coro::executor, dup_fd);
    auto [ec] = co_await descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
    leader_woke = true;
  }
}

std::expected<Child, std::error_code> spawn(const SpawnOptions& options) {
  // A session of its own takes precedence: its output goes to /dev/null, so no pipes are made.
  const bool pipe_output = options.pipe_output && !options.own_session;
  // What is left in these arrays closes when spawn returns. That matters for the write ends: a
  // copy kept here would stop the readers from ever seeing the end of the stream.
  std::array<UniqueFd, 2> out_pipe, err_pipe;
  if (pipe_output) {
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    out_pipe = std::move(*out);
    err_pipe = std::move(*err);
  }

  FileActions fa;
  // File actions run in the child in the order they are added, before the program is started, so a
  // relative program path is resolved from this folder.
  if (options.working_dir) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&fa.actions, options.working_dir->c_str()); rc != 0) {
      return std::unexpected(errno_code(rc));
    }
  }
  if (options.null_stdin || options.own_session || (options.own_process_group && isatty(STDIN_FILENO))) {
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.own_session) {
    posix_spawn_file_actions_addopen(&fa.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa.actions, STDOUT_FILENO, STDERR_FILENO);
  } else if (pipe_output) {
    // dup2 clears close-on-exec on the new descriptor, so 1 and 2 survive the exec while the
    // original pipe ends do not.
    posix_spawn_file_actions_adddup2(&fa.actions, out_pipe[1].get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa.actions, err_pipe[1].get(), STDERR_FILENO);
  }
  // Passed descriptors are first moved above the range they go to, so that no dup2 meets itself (which
  // would keep its close-on-exec flag) or one still to be moved.
  const int first_free = 3 + static_cast<int>(options.pass_fds.size());
  // With two passed descriptors first_free is 5: the copies land at 64 or above, are duplicated
  // onto 3 and 4, and everything from 5 up is then closed. The copies must stay open here until
  // posix_spawnp has run.
  std::vector<UniqueFd> moved;
  for (int fd : options.pass_fds) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, std::max(first_free, 64));
    if (copy < 0) return std::unexpected(errno_code(errno));
    moved.emplace_back(copy);
  }
  for (std::size_t i = 0; i < moved.size(); ++i) {
    posix_spawn_file_actions_adddup2(&fa.actions, moved[i].get(), 3 + static_cast<int>(i));
  }
  // Nothing else reaches the child, whatever its close-on-exec flag.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, first_free);

  // Ignored here, so the child starts with it ignored too.
  ignore_sigpipe();
  SpawnAttr sa;
  sigset_t mask;
  // The child starts with no signal blocked, whatever the calling thread's mask is; a blocked
  // SIGTERM would otherwise be inherited and hold back terminate.
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&sa.attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  // These return to their default action even where this process ignores them. SIGPIPE is left out
  // on purpose, since listing it would undo the ignored state set above.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // setsid already makes the child leader of a new group, so no group is requested on top of it.
  if (options.own_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.own_process_group) {
    // Group 0 means the child's own pid, which is why send_signal can address the group as -pid_.
    posix_spawnattr_setpgroup(&sa.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  std::vector<char*> argv;
  // Room for the program name, the arguments and the closing null. The pointers refer to strings
  // in options, which outlive the call.
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  auto env = child_environment(options);
  pid_t pid = -1;
  // posix_spawnp returns its error code instead of setting errno, so rc is what gets reported.
  if (int rc = posix_spawnp(&pid, options.program.c_str(), &fa.actions, &sa.attr, argv.data(), env.data()); rc != 0) {
    return std::unexpected(errno_code(rc));
  }

  Child child;
  child.pid_ = pid;
  child.leads_group_ = options.own_process_group || options.own_session;
  // The child is not collected yet, so its pid cannot have been reused.
  int pidfd = sys_pidfd_open(pid);
  if (pidfd < 0) {
    // errno is saved first because kill and waitpid may overwrite it. Without a pidfd the child
    // could not be tracked, so it is ended and reaped here.
    int code = errno;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::unexpected(errno_code(code));
  }
  child.pidfd_.reset(pidfd);
  if (pipe_output) {
    child.stdout_ = std::move(out_pipe[0]);
    child.stderr_ = std::move(err_pipe[0]);
  }
  return child;
}

// All 20 fields are needed to reach the start time at index 19; a shorter read or a value that is
// not wholly a number gives nullopt.
std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  auto fields = stat_fields(std::to_string(pid), 20);
  if (fields.size() < 20) return std::nullopt;
  std::uint64_t ticks = 0;
  const std::string& text = fields[19];
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ticks);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return ticks;
}

std::optional<ProcessStat> process_stat(pid_t pid) {
  auto fields = stat_fields(std::to_string(pid), 20);
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  ProcessStat stat;
  stat.state = fields[0][0];
  auto group = parse_pid(fields[2]);
  auto session = parse_pid(fields[3]);
  const std::string& ticks = fields[19];
  auto [end, ec] = std::from_chars(ticks.data(), ticks.data() + ticks.size(), stat.start_ticks);
  // One bad field rejects the whole result, so a caller never sees a ProcessStat with only some
  // fields filled in.
  if (!group || !session || ec != std::errc() || end != ticks.data() + ticks.size()) return std::nullopt;
  stat.group = *group;
  stat.session = *session;
  return stat;
}

// The parameters are taken by value, so they live in the coroutine's frame and the pointers to
// on_line stay valid across every suspension.
boost::asio::awaitable<std::expected<ProgramOutput, std::error_code>> run_program(SpawnOptions options,
                                                                                  OutputLineHandler on_line) {
  using namespace boost::asio::experimental::awaitable_operators;
  options.pipe_output = true;
  auto child = spawn(options);
  if (!child) co_return std::unexpected(child.error());
  // The descriptors are named first: no owning temporary inside the co_await expression.
  UniqueFd out_fd = child->take_stdout();
  UniqueFd err_fd = child->take_stderr();
  // Both pipes are read at once: a child blocked on a full error pipe would otherwise never finish
  // the output being read. Reading lasts until every holder of the write ends has closed them,
  // including a descendant that outlives the program.
  auto [out, err] = co_await (read_all(std::move(out_fd), &on_line) && read_all(std::move(err_fd), &on_line));
  // The wait comes after the reading, since a child with undrained output could block and never
  // exit.
  auto status = co_await child->async_wait();
  if (!status) co_return std::unexpected(status.error());
  co_return ProgramOutput{*status, std::move(out), std::move(err)};
}

}  // namespace quilm::platform
