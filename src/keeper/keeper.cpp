#include "keeper/keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "keeper/console_lines.h"
#include "keeper/exit_file.h"
#include "keeper/unix_socket.h"
#include "keeper/wire.h"
#include "platform/process.h"

namespace quilm::keeper {
namespace {

using platform::UniqueFd;

constexpr std::size_t kReadBlock = 64 * 1024;
// The server's console pipes hold this much, so that a burst of output never waits for the keeper's turn.
constexpr int kPipeBytes = 1024 * 1024;
// Lines are framed for the launcher until this much waits to be sent; the rest stays in the buffer.
constexpr std::size_t kSendHighWater = 256 * 1024;
// After the pipes have been read empty, they rest this long: a printing server fills them meanwhile
// (they hold 1 MiB) and is read in large blocks, instead of the two sides taking turns line by line. A
// pipe that was found this full (in quarters of what it holds) is read again at once: its server prints
// faster than a rest lets it.
constexpr auto kPipeRest = std::chrono::milliseconds(2);
constexpr std::size_t kFullQuarters = 3;
// While the server's leader has exited but its group lives on, the group is looked at this often.
constexpr auto kGroupPoll = std::chrono::milliseconds(250);
// A keeper whose server could not be started waits this long for a launcher to hear why.
constexpr auto kSpawnFailedWait = std::chrono::seconds(10);

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void set_non_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The keeper's own children: the server and the descendants re-parented to it.
std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  const std::string self = std::to_string(::getpid());
  std::ifstream file("/proc/" + self + "/task/" + self + "/children");
  for (pid_t pid = 0; file >> pid;) children.push_back(pid);
  return children;
}

// The process group of a process; nullopt once it is gone.
std::optional<pid_t> group_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t ppid = 0, pgrp = 0;
  if (!(rest >> state >> ppid >> pgrp)) return std::nullopt;
  return pgrp;
}

struct Pipe {
  UniqueFd fd;
  Stream stream;
  ConsoleLineSplitter splitter;
  std::size_t capacity = 64 * 1024;  // what the pipe holds
};

class Keeper {
 public:
  Keeper(const KeeperOptions& options, int child_signals)
      : options_(options), listener_(options.listen_fd), child_signals_(child_signals), buffer_(options.limits) {}

  int run() {
    start_server();
    const auto spawn_failed_deadline = std::chrono::steady_clock::now() + kSpawnFailedWait;
    while (!done()) {
      if (spawn_error_ != 0 && !client_ && std::chrono::steady_clock::now() >= spawn_failed_deadline) break;
      poll_once(spawn_error_ != 0 ? 1000 : -1);
    }
    remove_socket();
    return 0;
  }

 private:
  bool done() {
    // The launcher has heard why the server did not start.
    if (spawn_error_ != 0) return collected_ || (told_spawn_error_ && out_.empty());
    if (!exited_) return false;
    // A stop ends the descendants that left the group too, and the keeper reaps them first.
    if (adopted_left_) return false;
    if (collected_) return true;
    // The last lines and the exit are delivered: the launcher has what it needs.
    if (exit_sent_ && out_.empty() && buffer_.acked() >= exited_->last_seq) return true;
    return !attached_ && std::chrono::steady_clock::now() >= ended_ + options_.linger;
  }

  // The re-parented descendants outside the server's group (which the group's signals reach already).
  std::vector<pid_t> adopted() const {
    std::vector<pid_t> found;
    for (pid_t pid : own_children()) {
      if (child_ && pid == child_->pid()) continue;
      if (child_ && group_of(pid) == child_->pid()) continue;
      found.push_back(pid);
    }
    return found;
  }

  // Reaps the re-parented descendants that have ended (the server is reaped through its own handle).
  void reap_adopted() {
    signalfd_siginfo info;
    while (::read(child_signals_.get(), &info, sizeof info) == sizeof info) {
    }
    for (pid_t pid : own_children()) {
      if (child_ && pid == child_->pid()) continue;
      ::waitpid(pid, nullptr, WNOHANG);
    }
  }

  // Once the group is gone, a stop goes on to the descendants that left it: SIGTERM, SIGKILL once the
  // stop's time is up. Unreaped children keep their ids, so a signal never reaches another process.
  void stop_adopted() {
    adopted_left_ = false;
    if (!stopping_ || !child_ || !child_->exit_status()) return;
    const auto left = adopted();
    adopted_left_ = !left.empty();
    for (pid_t pid : left) {
      if (!killed_ && !termed_.insert(pid).second) continue;
      const int number = killed_ ? SIGKILL : SIGTERM;
      ::kill(group_of(pid) == pid ? -pid : pid, number);
    }
  }

  // The stop's SIGKILL, kStopGrace after its SIGTERM.
  void escalate_stop() {
    if (!stopping_ || killed_ || std::chrono::steady_clock::now() < stop_deadline_) return;
    killed_ = true;
    if (child_ && !exited_) (void)child_->kill();
    for (pid_t pid : adopted()) ::kill(group_of(pid) == pid ? -pid : pid, SIGKILL);
  }

  void start_server() {
    platform::SpawnOptions spawn{options_.program, options_.args, options_.working_dir};
    spawn.own_process_group = true;
    spawn.null_stdin = true;
    auto child = platform::spawn(spawn);
    if (!child) {
      spawn_error_ = child.error().value();
      return;
    }
    const auto pid = static_cast<std::uint32_t>(child->pid());
    hello_ = Hello{options_.server_id, pid, pid, platform::process_start_ticks(child->pid()).value_or(0), unix_now(), true};
    pipes_[0] = Pipe{child->take_stdout(), Stream::out, ConsoleLineSplitter()};
    pipes_[1] = Pipe{child->take_stderr(), Stream::err, ConsoleLineSplitter()};
    for (auto& pipe : pipes_) {
      set_non_blocking(pipe.fd.get());
      (void)::fcntl(pipe.fd.get(), F_SETPIPE_SZ, kPipeBytes);  // above the system's limit: the pipe stays as it is
      if (const int size = ::fcntl(pipe.fd.get(), F_GETPIPE_SZ); size > 0) pipe.capacity = static_cast<std::size_t>(size);
    }
    child_ = std::move(*child);
  }

  void poll_once(int timeout_ms) {
    std::array<pollfd, 6> fds{};
    std::size_t n = 0;
    auto add = [&](int fd, short events) -> int {
      if (fd < 0) return -1;
      fds[n] = pollfd{fd, events, 0};
      return static_cast<int>(n++);
    };
    const int at_listener = add(listener_.get(), POLLIN);
    const int at_client = add(client_.get(), static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)));
    const auto rest_left = pipes_rest_until_ - std::chrono::steady_clock::now();
    const bool resting = rest_left > std::chrono::steady_clock::duration::zero();
    const int at_out = add(resting ? -1 : pipes_[0].fd.get(), POLLIN);
    const int at_err = add(resting ? -1 : pipes_[1].fd.get(), POLLIN);
    const bool watching_leader = child_ && !leader_exited_ && !exited_;
    const int at_exit = add(watching_leader ? child_->exit_fd() : -1, POLLIN);
    const int at_children = add(child_signals_.get(), POLLIN);
    auto wake_within = [&](std::chrono::steady_clock::duration left) {
      const int ms = static_cast<int>(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    };
    // After the leader: its group, then the descendants that left it.
    const bool awaiting_group = child_ && leader_exited_ && !exited_;
    if (awaiting_group) wake_within(next_group_check_ - std::chrono::steady_clock::now());
    if (resting) wake_within(rest_left);
    const auto now = std::chrono::steady_clock::now();
    if (stopping_ && !killed_) wake_within(stop_deadline_ - now);
    if (exited_ && !attached_ && now < ended_ + options_.linger) wake_within(ended_ + options_.linger - now);
    if (adopted_left_) wake_within(kGroupPoll);

    if (::poll(fds.data(), n, timeout_ms) < 0) return;  // EINTR: look again
    auto ready = [&](int at, short mask = POLLIN | POLLHUP | POLLERR) { return at >= 0 && (fds[at].revents & mask) != 0; };

    const bool out_ready = ready(at_out), err_ready = ready(at_err);
    bool full = false;
    if (out_ready) full = read_pipe(pipes_[0]) || full;
    if (err_ready) full = read_pipe(pipes_[1]) || full;
    if ((out_ready || err_ready) && !full) pipes_rest_until_ = std::chrono::steady_clock::now() + kPipeRest;
    if (ready(at_exit)) leader_exited_ = true;
    if (child_ && leader_exited_ && !exited_ && std::chrono::steady_clock::now() >= next_group_check_) {
      check_exit();
      next_group_check_ = std::chrono::steady_clock::now() + kGroupPoll;
    }
    if (ready(at_children)) reap_adopted();
    escalate_stop();
    stop_adopted();
    if (ready(at_client, POLLIN | POLLHUP | POLLERR)) read_client();
    if (ready(at_listener)) accept_client();
    fill_output();
    write_client();
  }

  // Reads one block into the buffer; the bytes read, 0 when the pipe holds nothing more for now, or has
  // ended (it is closed then).
  std::size_t read_block(Pipe& pipe) {
    for (;;) {
      ssize_t got = ::read(pipe.fd.get(), block_.data(), block_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return 0;
      if (got <= 0) {
        close_pipe(pipe);
        return 0;
      }
      const std::int64_t now = unix_now();
      for (auto& line : pipe.splitter.feed(std::string_view(block_.data(), static_cast<std::size_t>(got)))) {
        buffer_.push(pipe.stream, now, std::move(line));
      }
      return static_cast<std::size_t>(got);
    }
  }

  // Reads the pipe empty, but not more than it holds, so that the other pipe and the launcher get their
  // turn; true when it was found full enough that it is read again without a rest.
  bool read_pipe(Pipe& pipe) {
    std::size_t taken = 0;
    while (pipe.fd && taken < pipe.capacity) {
      const std::size_t got = read_block(pipe);
      if (got == 0) break;
      taken += got;
    }
    return taken * 4 >= pipe.capacity * kFullQuarters;
  }

  void close_pipe(Pipe& pipe) {
    if (auto last = pipe.splitter.finish()) buffer_.push(pipe.stream, unix_now(), std::move(*last));
    pipe.fd.reset();
  }

  void check_exit() {
    auto status = child_->try_wait();
    if (!status || !status->has_value()) return;
    // A descendant that left the group (a daemonising start script's server) is the run too.
    if (!adopted().empty()) return;
    // What the server wrote before it ended comes before its end.
    for (auto& pipe : pipes_) {
      while (pipe.fd && read_block(pipe)) {
      }
      if (pipe.fd) close_pipe(pipe);
    }
    const platform::ExitStatus& ended = **status;
    exited_ = Exited{buffer_.last_seq(), unix_now(), ended.code, ended.signal};
    ended_ = std::chrono::steady_clock::now();
    hello_.running = false;
    // Kept for a launcher that comes after the keeper has gone.
    (void)write_exit_file(options_.socket_dir, exit_file_name(options_.socket_name),
                          ExitRecord{ended.code, ended.signal, exited_->at});
  }

  void accept_client() {
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;
    // Only its own user may reach a server.
    auto uid = peer_uid(fd.get());
    if (!uid || *uid != ::geteuid()) return;
    if (client_) {
      const std::string busy = encode(Busy{});
      (void)::send(fd.get(), busy.data(), busy.size(), MSG_NOSIGNAL);
      return;
    }
    client_ = std::move(fd);
    attached_ = false;
    reader_ = FrameReader{};
    if (spawn_error_ != 0) {
      out_ = encode(SpawnFailed{spawn_error_});
      told_spawn_error_ = true;
    } else {
      out_ = encode(hello_);
    }
  }

  void read_client() {
    ssize_t got = ::read(client_.get(), block_.data(), block_.size());
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
      drop_client();
      return;
    }
    reader_.feed(std::string_view(block_.data(), static_cast<std::size_t>(got)));
    for (;;) {
      auto message = reader_.next();
      if (!message) {
        drop_client();
        return;
      }
      if (!*message) return;
      if (!handle(**message)) {
        drop_client();
        return;
      }
    }
  }

  // False for a message a launcher does not send, or does not send before its Attach.
  bool handle(const Message& message) {
    if (const auto* attach = std::get_if<Attach>(&message)) {
      if (spawn_error_ != 0) return false;
      attached_ = true;
      // What the launcher has stored is not sent again, whether its Ack came or not.
      buffer_.ack(attach->stored);
      sent_ = buffer_.acked();
      exit_sent_ = false;
    } else if (!attached_) {
      return false;
    } else if (const auto* ack = std::get_if<Ack>(&message)) {
      buffer_.ack(ack->seq);
    } else if (const auto* signal = std::get_if<Signal>(&message)) {
      encode(SignalResult{send_signal(signal->number)}, out_);
    } else if (std::holds_alternative<Collected>(message)) {
      // Only an exit that has been sent can have been collected.
      collected_ = exited_ && exit_sent_;
    } else {
      return false;
    }
    return true;
  }

  // 0, or the errno of the signal to the server's group. A server that has ended is not signalled: its
  // group id may belong to another group by now. SIGTERM is the stop: the keeper sends SIGKILL itself
  // kStopGrace later, and a second SIGTERM during it changes nothing.
  int send_signal(int number) {
    if (number != SIGTERM && number != SIGKILL) return EINVAL;
    if (!child_ || exited_) return ESRCH;
    if (number == SIGTERM && stopping_) return 0;
    // Once the group has ended only the descendants that left it are left to stop (stop_adopted).
    if (!child_->exit_status()) {
      auto sent = number == SIGKILL ? child_->kill() : child_->terminate();
      if (!sent) return sent.error().value();
    }
    if (number == SIGTERM) {
      stopping_ = true;
      stop_deadline_ = std::chrono::steady_clock::now() + kStopGrace;
    } else {
      stopping_ = killed_ = true;
    }
    return 0;
  }

  void fill_output() {
    if (!client_ || !attached_) return;
    while (out_.size() < kSendHighWater) {
      const Line* line = buffer_.after(sent_);
      if (line == nullptr) break;
      // The lines between the last one sent and this one went for the buffer's bounds.
      encode_console_line(*line, line->seq - sent_ - 1, out_);
      sent_ = line->seq;
    }
    if (exited_ && !exit_sent_ && buffer_.after(sent_) == nullptr && out_.size() < kSendHighWater) {
      encode(*exited_, out_);
      exit_sent_ = true;
    }
  }

  void write_client() {
    while (client_ && !out_.empty()) {
      ssize_t put = ::send(client_.get(), out_.data(), out_.size(), MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno == EAGAIN) return;
      if (put <= 0) {
        drop_client();
        return;
      }
      out_.erase(0, static_cast<std::size_t>(put));
      fill_output();
    }
  }

  void drop_client() {
    client_.reset();
    attached_ = false;
    out_.clear();
  }

  void remove_socket() {
    UniqueFd dir(::open(options_.socket_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::unlinkat(dir.get(), options_.socket_name.c_str(), 0);
  }

  const KeeperOptions& options_;
  UniqueFd listener_;
  UniqueFd child_signals_;  // SIGCHLD, for the re-parented descendants
  LineBuffer buffer_;
  std::array<char, kReadBlock> block_{};

  std::optional<platform::Child> child_;
  int spawn_error_ = 0;
  bool told_spawn_error_ = false;
  Hello hello_;
  std::array<Pipe, 2> pipes_;
  bool leader_exited_ = false;
  std::chrono::steady_clock::time_point next_group_check_;  // at once when the leader's exit is seen
  std::optional<Exited> exited_;
  std::chrono::steady_clock::time_point ended_;
  bool stopping_ = false;
  bool killed_ = false;
  std::chrono::steady_clock::time_point stop_deadline_;
  std::set<pid_t> termed_;
  bool adopted_left_ = false;  // a stop waits for these
  std::chrono::steady_clock::time_point pipes_rest_until_;

  UniqueFd client_;
  FrameReader reader_;
  bool attached_ = false;
  std::string out_;
  std::uint64_t sent_ = 0;
  bool exit_sent_ = false;
  bool collected_ = false;
};

}  // namespace

std::expected<KeeperOptions, std::string> parse_keeper_arguments(const std::vector<std::string>& argv) {
  KeeperOptions options;
  std::size_t i = 0;
  for (; i < argv.size() && argv[i] != "--"; ++i) {
    const std::string& flag = argv[i];
    if (i + 1 >= argv.size()) return std::unexpected("missing value for " + flag);
    const std::string& value = argv[++i];
    if (flag == "--server-id") {
      options.server_id = value;
    } else if (flag == "--socket-dir") {
      options.socket_dir = value;
    } else if (flag == "--socket-name") {
      options.socket_name = value;
    } else if (flag == "--cwd") {
      options.working_dir = value;
    } else if (flag == "--linger-ms") {
      std::int64_t ms = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec != std::errc() || end != value.data() + value.size() || ms < 0) return std::unexpected("bad value for " + flag);
      options.linger = std::chrono::milliseconds(ms);
    } else {
      return std::unexpected("unknown option " + flag);
    }
  }
  if (i + 1 >= argv.size()) return std::unexpected(std::string("no server program after --"));
  options.program = argv[i + 1];
  options.args.assign(argv.begin() + static_cast<std::ptrdiff_t>(i) + 2, argv.end());
  if (options.server_id.empty() || options.socket_dir.empty() || options.socket_name.empty() ||
      options.working_dir.empty()) {
    return std::unexpected(std::string("--server-id, --socket-dir, --socket-name and --cwd are required"));
  }
  return options;
}

std::vector<std::string> keeper_arguments(const KeeperOptions& options) {
  std::vector<std::string> args = {"--server-id",   options.server_id,           "--socket-dir",
                                   options.socket_dir.string(), "--socket-name", options.socket_name,
                                   "--cwd",         options.working_dir.string(), "--linger-ms",
                                   std::to_string(options.linger.count()), "--", options.program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  return args;
}

int run_keeper(const KeeperOptions& options) {
  // A launcher that goes away mid-write must not end the keeper.
  ::signal(SIGPIPE, SIG_IGN);
  set_non_blocking(options.listen_fd);
  // Descendants that leave the server's group come to the keeper instead of init.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &children, nullptr);
  const int child_signals = ::signalfd(-1, &children, SFD_NONBLOCK | SFD_CLOEXEC);
  return Keeper(options, child_signals).run();
}

}  // namespace quilm::keeper
