// The keeper program itself (quilm-keeper), spoken to over its socket as a launcher would.

#include "keeper/keeper.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "keeper/exit_file.h"
#include "keeper/unix_socket.h"
#include "keeper/wire.h"
#include "platform/process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quilm::keeper {
namespace {

using namespace std::chrono_literals;
constexpr const char* kSocket = "k.sock";

// Polls `done` every 10 ms until it holds or the time is up.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A keeper started as the launcher starts one, its socket in `dir`.
platform::Child start_keeper(const testing::TempDir& dir, const std::string& program, std::vector<std::string> args,
                             std::chrono::milliseconds linger = std::chrono::seconds(60)) {
  auto listener = listen_unix(dir.path(), kSocket);
  EXPECT_TRUE(listener.has_value());
  KeeperOptions options;
  options.server_id = "k-srv";
  options.socket_dir = dir.path();
  options.socket_name = kSocket;
  options.program = program;
  options.args = std::move(args);
  options.working_dir = dir.path();
  options.linger = linger;
  platform::SpawnOptions spawn{testing::built_program("quilm-keeper"), keeper_arguments(options)};
  spawn.own_session = true;
  spawn.pass_fds = {listener->get()};
  auto child = platform::spawn(spawn);
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

class Client {
 public:
  explicit Client(const testing::TempDir& dir) {
    auto fd = connect_unix(dir.path(), kSocket);
    EXPECT_TRUE(fd.has_value());
    if (fd) fd_ = std::move(*fd);
  }

  // The next message, or nullopt when the keeper closed the connection or said nothing in time.
  std::optional<Message> next(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto message = reader_.next();
      EXPECT_TRUE(message.has_value());
      if (!message) return std::nullopt;
      if (*message) return std::move(**message);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      reader_.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  }

  template <typename T>
  T expect() {
    auto message = next();
    EXPECT_TRUE(message && std::holds_alternative<T>(*message)) << "another message, or none";
    return message && std::holds_alternative<T>(*message) ? std::get<T>(*message) : T{};
  }

  // Whether the keeper closes the connection within `limit` (anything it sends first is read and left).
  bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      if (::read(fd_.get(), buffer, sizeof buffer) <= 0) return true;
    }
  }

  void send(const Message& message) {
    const std::string frame = encode(message);
    ASSERT_EQ(::write(fd_.get(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }

  // Lines until the exit (which is returned last as `exit`).
  struct Console {
    std::vector<Line> lines;
    std::optional<Exited> exit;
  };
  Console read_to_exit() {
    Console console;
    while (auto message = next()) {
      if (auto* line = std::get_if<Line>(&*message)) {
        console.lines.push_back(std::move(*line));
      } else if (auto* exited = std::get_if<Exited>(&*message)) {
        console.exit = *exited;
        break;
      }
    }
    return console;
  }

 private:
  platform::UniqueFd fd_;
  FrameReader reader_;
};

bool ends_within(platform::Child& keeper, std::chrono::milliseconds limit) {
  return wait_until([&] { return keeper.try_wait().value_or(std::nullopt).has_value(); }, limit);
}

std::string fixture() { return testing::built_program("tests/quilm_fixture_server"); }

TEST(Keeper, AServerThatCannotStartIsToldToTheLauncher) {
  testing::TempDir dir;
  auto keeper = start_keeper(dir, "/nonexistent/quilm-server", {});
  Client client(dir);
  EXPECT_EQ(client.expect<SpawnFailed>().error, ENOENT);
  EXPECT_TRUE(ends_within(keeper, 5s));
  EXPECT_FALSE(std::filesystem::exists(dir / kSocket));
}

TEST(Keeper, StreamsTheConsoleThenTheExitAndEndsOnceTheyAreStored) {
  testing::TempDir dir;
  auto keeper = start_keeper(dir, fixture(), {"--out", "one", "--err", "two", "--out", "three", "--exit", "3"});
  Client client(dir);
  const auto hello = client.expect<Hello>();
  EXPECT_EQ(hello.server_id, "k-srv");
  EXPECT_EQ(hello.pgid, hello.pid);
  EXPECT_GT(hello.started_at, 0);
  client.send(Attach{});
  auto console = client.read_to_exit();
  ASSERT_TRUE(console.exit.has_value());
  EXPECT_EQ(console.exit->code, 3);
  EXPECT_FALSE(console.exit->signal.has_value());
  std::vector<std::string> out, err;
  std::uint64_t last = 0;
  for (const auto& line : console.lines) {
    EXPECT_GT(line.seq, last);
    last = line.seq;
    (line.stream == Stream::out ? out : err).push_back(line.text);
  }
  EXPECT_EQ(out, (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(err, (std::vector<std::string>{"two"}));
  EXPECT_EQ(console.exit->last_seq, 3u);

  // Until the lines are stored the keeper stays, for this launcher or the next; then it ends by itself.
  EXPECT_FALSE(ends_within(keeper, 300ms));
  client.send(Ack{3});
  EXPECT_TRUE(ends_within(keeper, 5s));
  EXPECT_FALSE(std::filesystem::exists(dir / kSocket));
  EXPECT_EQ(read_exit_file(dir.path(), exit_file_name(kSocket)), (ExitRecord{3, std::nullopt, console.exit->at}));
}

TEST(Keeper, OneLauncherAtATimeAndTheNextGetsWhatWasNotStored) {
  testing::TempDir dir;
  auto keeper = start_keeper(dir, fixture(), {"--lines", "5", "--sleep-ms", "30000"});
  {
    Client first(dir);
    first.expect<Hello>();
    first.send(Attach{});
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(first.expect<Line>().text, "line " + std::to_string(i));
    first.send(Ack{3});
    Client second(dir);
    second.expect<Busy>();
    EXPECT_FALSE(second.next(500ms).has_value()) << "a busy keeper says nothing more";
  }
  // The first launcher has gone (the keeper lets go of it at once, or told the next one it is busy).
  std::unique_ptr<Client> taker;
  std::optional<Hello> hello;
  ASSERT_TRUE(wait_until(
      [&] {
        taker = std::make_unique<Client>(dir);
        auto greeting = taker->next();
        if (greeting && std::holds_alternative<Hello>(*greeting)) hello = std::get<Hello>(*greeting);
        return hello.has_value();
      },
      5s));
  EXPECT_TRUE(hello->running);
  // It gets the lines the first had not stored.
  Client& next = *taker;
  next.send(Attach{});
  EXPECT_EQ(next.expect<Line>().text, "line 4");
  EXPECT_EQ(next.expect<Line>().text, "line 5");

  next.send(Signal{SIGKILL});
  EXPECT_EQ(next.expect<SignalResult>().error, 0);
  const auto exit = next.expect<Exited>();
  EXPECT_EQ(exit.signal, SIGKILL);
  // An ended server is never signalled: its group id may be another's by now.
  next.send(Signal{SIGTERM});
  EXPECT_EQ(next.expect<SignalResult>().error, ESRCH);
  next.send(Signal{SIGSTOP});
  EXPECT_EQ(next.expect<SignalResult>().error, EINVAL);
  next.send(Collected{});
  EXPECT_TRUE(ends_within(keeper, 5s));
}

// The next client to be greeted: the keeper lets go of the one before at once, and is busy until then.
std::unique_ptr<Client> greeted(const testing::TempDir& dir, Hello* hello = nullptr) {
  std::unique_ptr<Client> client;
  const bool got = wait_until(
      [&] {
        client = std::make_unique<Client>(dir);
        auto greeting = client->next();
        if (!greeting || !std::holds_alternative<Hello>(*greeting)) return false;
        if (hello != nullptr) *hello = std::get<Hello>(*greeting);
        return true;
      },
      5s);
  EXPECT_TRUE(got) << "no greeting";
  return client;
}

// Before its Attach a client may send nothing else: the keeper closes that connection and does nothing
// it was asked.
TEST(Keeper, FramesBeforeTheAttachCloseTheConnection) {
  testing::TempDir dir;
  auto keeper = start_keeper(dir, fixture(), {"--lines", "3", "--sleep-ms", "30000"});
  const struct {
    const char* name;
    Message early;
  } cases[] = {
      {"ack", Ack{3}},
      {"kill", Signal{SIGKILL}},
      {"terminate", Signal{SIGTERM}},
      {"collected", Collected{}},
      {"a keeper's own frame", Busy{}},
  };
  Hello hello;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = greeted(dir, &hello);
    client->send(c.early);
    EXPECT_TRUE(client->closed_within(5s));
    EXPECT_TRUE(testing::process_alive(static_cast<int>(hello.pid))) << "the server was signalled";
  }
  EXPECT_FALSE(ends_within(keeper, 300ms)) << "the keeper ended";

  // Nothing was acknowledged: an attached launcher gets every line.
  auto client = greeted(dir);
  client->send(Attach{});
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(client->expect<Line>().text, "line " + std::to_string(i));
  client->send(Signal{SIGKILL});
  EXPECT_EQ(client->expect<SignalResult>().error, 0);
  client->read_to_exit();
  client->send(Collected{});
  EXPECT_TRUE(ends_within(keeper, 5s));
}

// A launcher that attaches says which lines of the run it has stored: the keeper sends what comes after,
// whether an Ack for them ever reached it or not.
TEST(Keeper, ALauncherResumesAfterTheLastLineItStored) {
  testing::TempDir dir;
  auto keeper = start_keeper(dir, fixture(), {"--lines", "20", "--sleep-ms", "30000"});
  const struct {
    std::uint64_t stored;
    std::optional<int> first;  // the first line sent, none when nothing is
  } cases[] = {{0, 1}, {12, 13}, {20, std::nullopt}, {99, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto client = greeted(dir);
    client->send(Attach{c.stored});
    if (!c.first) {
      EXPECT_FALSE(client->next(300ms).has_value());
      continue;
    }
    for (int i = *c.first; i <= 20; ++i) {
      const auto line = client->expect<Line>();
      EXPECT_EQ(line.text, "line " + std::to_string(i));
      EXPECT_EQ(line.dropped, 0u);
      EXPECT_EQ(line.json, "\"line " + std::to_string(i) + "\"");
    }
  }
  auto client = greeted(dir);
  client->send(Attach{20});
  client->send(Signal{SIGKILL});
  EXPECT_EQ(client->expect<SignalResult>().error, 0);
  client->read_to_exit();
  // Every line stored and the exit sent: it ends without being told.
  EXPECT_TRUE(ends_within(keeper, 5s));
}

// The socket's mode keeps other users out; behind that, the keeper answers its own user only.
TEST(Keeper, AnotherUserIsNotAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  testing::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  auto keeper = start_keeper(dir, fixture(), {"--sleep-ms", "30000"});
  ASSERT_EQ(::chmod((dir / kSocket).c_str(), 0666), 0);
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only calls that are safe after fork in a threaded process.
    char verdict = 'x';
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      auto fd = connect_unix(dir.path(), kSocket);
      if (fd) {
        char byte;
        pollfd p{fd->get(), POLLIN, 0};
        verdict = ::poll(&p, 1, 5000) == 1 && ::read(fd->get(), &byte, 1) == 0 ? 'c' : 'a';
      }
    }
    (void)::write(result[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(result[1]);
  char verdict = 0;
  ASSERT_EQ(::read(result[0], &verdict, 1), 1);
  ::close(result[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(verdict, 'c') << "x: could not connect as another user; a: the keeper answered";

  Client own(dir);
  own.expect<Hello>();
  own.send(Attach{});
  own.send(Signal{SIGKILL});
  EXPECT_EQ(own.expect<SignalResult>().error, 0);
  own.read_to_exit();
  EXPECT_TRUE(ends_within(keeper, 5s));
}

[[maybe_unused]] std::size_t peak_rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// A printer that floods while no launcher is attached: the keeper keeps the newest lines within its bounds.
TEST(Keeper, AFloodWithoutALauncherKeepsTheNewestLinesWithinTheBounds) {
  testing::TempDir dir;
  constexpr int kPrinted = 300000;
  auto keeper = start_keeper(dir, fixture(), {"--lines", std::to_string(kPrinted)});
  Client client(dir);
  const auto hello = client.expect<Hello>();
  ASSERT_TRUE(wait_until([&] { return !testing::process_alive(static_cast<int>(hello.pid)); }, 60s));
#if !defined(__SANITIZE_ADDRESS__)
  // The 16 MiB of lines and the program. Not under AddressSanitizer: its quarantine keeps the dropped lines.
  EXPECT_LT(peak_rss_kib(keeper.pid()), 24u * 1024);
#endif

  client.send(Attach{});
  auto console = client.read_to_exit();
  ASSERT_EQ(console.lines.size(), LineBufferLimits{}.max_lines);
  EXPECT_EQ(console.lines.front().text, "line " + std::to_string(kPrinted - 10000 + 1));
  EXPECT_EQ(console.lines.front().dropped, static_cast<std::uint64_t>(kPrinted - 10000));
  EXPECT_EQ(console.lines.back().text, "line " + std::to_string(kPrinted));
  EXPECT_EQ(console.lines.back().seq, static_cast<std::uint64_t>(kPrinted));
  ASSERT_TRUE(console.exit.has_value());
  EXPECT_EQ(console.exit->code, 0);
  client.send(Ack{console.exit->last_seq});
  EXPECT_TRUE(ends_within(keeper, 5s));
}

// A launcher attached during a flood that it reads only later: the lines it is sent are every line, or
// count the ones dropped before them, and the newest 10,000 come whole.
TEST(Keeper, EveryDroppedLineIsCountedOnTheNextLineSent) {
  constexpr std::uint64_t kPrinted = 300000;
  for (bool attached : {false, true}) {
    SCOPED_TRACE(attached ? "attached, not reading" : "no launcher");
    testing::TempDir dir;
    auto keeper = start_keeper(dir, fixture(), {"--lines", std::to_string(kPrinted)});
    Client client(dir);
    const auto hello = client.expect<Hello>();
    if (attached) client.send(Attach{});
    ASSERT_TRUE(wait_until([&] { return !testing::process_alive(static_cast<int>(hello.pid)); }, 60s));
    if (!attached) client.send(Attach{});
    auto console = client.read_to_exit();
    ASSERT_TRUE(console.exit.has_value());
    std::uint64_t next = 1, dropped = 0;
    for (const auto& line : console.lines) {
      ASSERT_EQ(line.seq, next + line.dropped);
      ASSERT_EQ(line.text, "line " + std::to_string(line.seq));
      dropped += line.dropped;
      next = line.seq + 1;
    }
    EXPECT_EQ(next - 1, kPrinted);
    EXPECT_EQ(console.exit->last_seq, kPrinted);
    EXPECT_GT(dropped, 0u);
    ASSERT_GE(console.lines.size(), 10000u);
    EXPECT_EQ(console.lines[console.lines.size() - 10000].seq, kPrinted - 9999);
    // Every line stored: it ends without being told.
    client.send(Ack{kPrinted});
    EXPECT_TRUE(ends_within(keeper, 5s));
  }
}

// With no launcher the keeper waits `linger` after its server's end, then ends; the exit file tells how.
TEST(Keeper, WithoutALauncherItEndsLingerAfterTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool kill_server;
    ExitRecord want;  // `at` not compared
  };
  const Case cases[] = {
      {"exits by itself", {"--exit", "4"}, false, {4, std::nullopt, 0}},
      {"killed", {"--sleep-ms", "30000"}, true, {std::nullopt, SIGKILL, 0}},
  };
  constexpr auto kLinger = 1500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto keeper = start_keeper(dir, fixture(), c.args, kLinger);
    // A launcher that only looks, then goes.
    pid_t server = 0;
    {
      Client client(dir);
      server = static_cast<pid_t>(client.expect<Hello>().pid);
    }
    if (c.kill_server) ::kill(server, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / exit_file_name(kSocket)); }, 5s));
    const auto ended = std::chrono::steady_clock::now();
    auto record = read_exit_file(dir.path(), exit_file_name(kSocket));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->code, c.want.code);
    EXPECT_EQ(record->signal, c.want.signal);
    EXPECT_GT(record->at, 0);
    EXPECT_FALSE(ends_within(keeper, kLinger - 500ms)) << "ended before its time";
    EXPECT_TRUE(ends_within(keeper, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - ended, kLinger + 3s);
    EXPECT_FALSE(std::filesystem::exists(dir / kSocket));
    EXPECT_TRUE(std::filesystem::exists(dir / exit_file_name(kSocket))) << "left for the next launcher";
  }
}

// The stop's SIGKILL comes kStopGrace after the keeper received the SIGTERM request, however late that
// was, and without a launcher attached meanwhile.
TEST(Keeper, TheStopsKillCountsFromItsReceipt) {
  testing::TempDir dir;
  auto keeper = start_keeper(dir, fixture(), {"--ignore-term", "--sleep-ms", "60000"});
  std::chrono::steady_clock::time_point resumed;
  pid_t server = 0;
  {
    Client client(dir);
    server = static_cast<pid_t>(client.expect<Hello>().pid);
    client.send(Attach{});
    ::kill(keeper.pid(), SIGSTOP);
    client.send(Signal{SIGTERM});
    std::this_thread::sleep_for(3s);
    ::kill(keeper.pid(), SIGCONT);
    resumed = std::chrono::steady_clock::now();
    EXPECT_EQ(client.expect<SignalResult>().error, 0);
    // A second request during the stop changes nothing.
    client.send(Signal{SIGTERM});
    EXPECT_EQ(client.expect<SignalResult>().error, 0);
  }
  ASSERT_TRUE(wait_until([&] { return !testing::process_alive(server); }, 15s));
  const auto took = std::chrono::steady_clock::now() - resumed;
  EXPECT_GE(took, kStopGrace - 500ms);
  EXPECT_LE(took, kStopGrace + 2s);
  ASSERT_TRUE(wait_until([&] { return read_exit_file(dir.path(), exit_file_name(kSocket)).has_value(); }, 5s));
  EXPECT_EQ(read_exit_file(dir.path(), exit_file_name(kSocket))->signal, SIGKILL);
  (void)keeper.kill();
}

// The keeper is its server's subreaper: a descendant that leaves the group comes to it, is part of the run,
// is ended by a stop after the group and is reaped.
TEST(Keeper, DescendantsThatLeaveTheGroupAreStoppedAndReaped) {
  struct Case {
    const char* name;
    const char* after;  // what the start script does after starting its daemon
  };
  const Case cases[] = {
      {"the script ends at once", "sleep 0.3"},
      {"the script waits", "wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string tag = "--daemon-" + std::to_string(::getpid()) + "-" + std::to_string(&c - cases);
    auto keeper = start_keeper(dir, "/bin/sh", {"-c", "setsid '" + fixture() + "' " + tag + " --sleep-ms 60000 & " + c.after});
    Client client(dir);
    client.expect<Hello>();
    client.send(Attach{});
    // The daemon once its setsid has run it (setsid's own command line carries the tag too).
    int daemon = 0;
    ASSERT_TRUE(wait_until([&] {
      auto found = testing::processes_with_argument(tag);
      daemon = found.size() == 1 ? found.front() : 0;
      return daemon != 0 && platform::process_stat(daemon) && platform::process_stat(daemon)->session == daemon;
    }, 5s));
    if (std::string(c.after) != "wait") {
      // Its script has gone: it is the keeper's now, and the run goes on.
      ASSERT_TRUE(wait_until([&] { return testing::parent_of(daemon) == keeper.pid(); }, 5s));
      EXPECT_FALSE(client.next(1s).has_value()) << "the run ended with its daemon alive";
    }
    client.send(Signal{SIGTERM});
    EXPECT_EQ(client.expect<SignalResult>().error, 0);
    auto console = client.read_to_exit();
    EXPECT_TRUE(console.exit.has_value());
    // Gone and reaped: no zombie is left under the keeper.
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(daemon)); }, 5s));
    // Nothing left to deliver: it ends without being told.
    EXPECT_TRUE(ends_within(keeper, 5s));
  }
}

TEST(ExitFile, RecordsReadBackAndOthersAreRefused) {
  struct Case {
    std::string text;
    std::optional<ExitRecord> want;
  };
  const Case cases[] = {
      {"code 0\nat 17\n", ExitRecord{0, std::nullopt, 17}},
      {"signal 9\nat 1700000000\n", ExitRecord{std::nullopt, 9, 1700000000}},
      {"code 3\n", std::nullopt},             // no time
      {"code 3\nat 5", std::nullopt},         // cut short
      {"code x\nat 5\n", std::nullopt},
      {"code 1\nsignal 2\nat 5\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_exit_record(c.text), c.want) << c.text;
    if (c.want) {
      EXPECT_EQ(format_exit_record(*c.want), c.text);
    }
  }
  EXPECT_EQ(exit_file_name("keeper-12.sock"), "keeper-12.exit");
}

}  // namespace
}  // namespace quilm::keeper
