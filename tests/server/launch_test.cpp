/*
 * Checks launching and stopping of game servers, from splitting the command line to the state that
 * the process table ends with. Most cases spawn the fixture server, whose options script its
 * output, delays and exit code, then poll the table, the stored console rows and the recorded
 * events until the expected result appears. The table outlives a single case, so each one uses its
 * own server ids. Time limits are part of the checks: they tell a polite stop from a forced one
 * and allow for the watcher's interval. Launches through ssh and steamcmd run against fake scripts
 * placed first on PATH.
 */
#include "server/launch.h"

#include <csignal>

#include <gtest/gtest.h>

#include "server/definitions.h"
#include "server/launch_fixtures.h"
#include "platform/process.h"
#include "server/process_table.h"
#include "support/subprocess.h"
#include "support/test_db.h"
#include "support/test_registry.h"

namespace quilm::server {
namespace {

using namespace std::chrono_literals;
using testing::fixture_command;
using testing::local_server;
using testing::run_on_runtime;
using testing::wait_until;

// Only spaces and tabs separate tokens; line feeds and carriage returns stay inside them. An
// opening quote may continue a word but the closing one ends the token, so a'b c'd gives "ab c"
// and "d". An empty pair of quotes gives an empty token, and a backslash is an ordinary character,
// which Windows paths rely on.
TEST(SplitLaunchCommand, Tokens) {
  struct Case {
    std::string_view command;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"srv.exe -port 27015", {"srv.exe", "-port", "27015"}},
      {"srv.exe  -a   -b", {"srv.exe", "-a", "-b"}},
      {"'C:\\Game Server\\srv.exe' +map 'de dust'", {"C:\\Game Server\\srv.exe", "+map", "de dust"}},
      {"\"C:\\Game Server\\srv.exe\" +map \"de dust\"", {"C:\\Game Server\\srv.exe", "+map", "de dust"}},
      {"a'b c'd", {"ab c", "d"}},
      {"x ''", {"x", ""}},
      {"x \"\"", {"x", ""}},
      {"say '\"hi\"' \"it's\"", {"say", "\"hi\"", "it's"}},
      {"a\\ b", {"a\\", "b"}},
      {"line\nfeed\rcr\tz", {"line\nfeed\rcr", "z"}},
      {"caf\xC3\xA9 \xE2\x82\xAC", {"caf\xC3\xA9", "\xE2\x82\xAC"}},
      {" \t ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto tokens = split_launch_command(c.command);
    ASSERT_TRUE(tokens.has_value()) << c.command;
    EXPECT_EQ(*tokens, c.tokens) << c.command;
  }
}

// The message repeats the command in escaped form: quotes and backslashes get a backslash in front
// and a tab appears as \t, so the error stays on one line.
TEST(SplitLaunchCommand, UnclosedQuoteShowsTheCommandQuoted) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"srv.exe 'unterminated", "Unclosed quote in command: \"srv.exe 'unterminated\""},
      {"C:\\srv\\x.exe \"a\tb", "Unclosed quote in command: \"C:\\\\srv\\\\x.exe \\\"a\\tb\""},
  };
  for (const auto& [command, message] : cases) {
    auto tokens = split_launch_command(command);
    ASSERT_FALSE(tokens.has_value()) << command;
    EXPECT_EQ(tokens.error(), message);
  }
}

// A ".." folder is refused with either kind of slash, on every platform. Two dots inside a folder
// name, as in srv..old, are accepted, while the bare name srv..exe is refused.
TEST(PathTraversal, Programs) {
  const std::pair<std::string_view, bool> cases[] = {
      {"..\\srv.exe", true},
      {"C:\\games\\..\\srv.exe", true},
      {"C:\\games\\srv..old\\srv.exe", false},
      {"srv..exe", true},
      {"bin/../srv", true},
      {"/opt/game/../../bin/sh", true},
      {"/opt/game/srv..old/srv", false},
      {"/opt/game/..", true},
      {"\\\\share\\..\\x", true},
      {"./start.sh", false},
      {"srv", false},
  };
  for (const auto& [program, refused] : cases) EXPECT_EQ(has_path_traversal(program), refused) << program;
}

// ERROR wins over WARN even when WARN comes first in the line, and FATAL counts as ERROR. A longer
// word such as WARNING still matches, but lower case does not.
TEST(ConsoleLineLevel, CaseSensitiveSubstrings) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"WARN: low memory, ERROR follows", "ERROR"}, {"FATAL crash", "ERROR"}, {"WARNING disk", "WARN"},
      {"warning: x", "INFO"}, {"error in lower case", "INFO"}, {"", "INFO"},
  };
  for (const auto& [line, level] : cases) EXPECT_EQ(console_line_level(line), level) << line;
}

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::install_test_db(data_.path()).has_value());
    // Start from an empty registry, so definitions installed by an earlier case cannot influence
    // this one.
    testing::install_registry({});
    core::set_event_sink(sink_);
  }
  // The sink is set for the whole process, so it is taken out again before the next case installs
  // its own.
  void TearDown() override { core::set_event_sink(nullptr); }

  testing::TempDir data_;
  testing::TempDir install_;
  std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
};

TEST_F(LaunchTest, RefusalsLeaveTheTableUnchanged) {
  const std::string install = install_.path().string();
  struct Case {
    ServerConfig config;
    std::string error;
  };
  // r3 splits without an error into zero tokens, which is a refusal of its own. r5 lacks the
  // program and r6 has the program but lacks the working folder; both give the same system
  // message.
  const Case cases[] = {
      {local_server("r1", fixture_command(""), std::nullopt), "No install path configured for r1"},
      {local_server("r2", "srv.exe 'unterminated", install),
       "Failed to parse launch command for r2: Unclosed quote in command: \"srv.exe 'unterminated\""},
      {local_server("r3", " \t  ", install), "Empty launch command for r3"},
      {local_server("r4", "bin/../srv --x", install),
       "Launch command for r4 contains path traversal in binary: \"bin/../srv\""},
      {local_server("r5", "quilm-no-such-program-xyz", install), "No such file or directory (os error 2)"},
      {local_server("r6", fixture_command(""), install + "/missing"), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto launched = spawn_local(c.config);
    ASSERT_FALSE(launched.has_value()) << c.config.id;
    EXPECT_EQ(launched.error(), c.error);
    // Unknown is the state of an id without an entry, so a refused launch must not leave one
    // behind.
    EXPECT_EQ(process_state(c.config.id), ServerState::Unknown);
  }
}

TEST_F(LaunchTest, LinesAreStoredAndSentThenTheCrashIsSeen) {
  // The output covers the line ending rules: a carriage return before the line feed is dropped,
  // one in the middle of a line stays, an invalid byte becomes U+FFFD, and an empty line is kept
  // as a row. The sleep keeps the process alive while the Online state is checked.
  const std::string options =
      "--out hello --hex 43524c460d0a --hex 6d69640d646c650a --out 'WARN: low memory, ERROR follows' "
      "--out 'warning: x' --err 'err WARN line' --long 20000 --hex 6261642dff2d6279746573"
      "0a --out after --out '' --hex 6e6f2d6c660d --sleep-ms 1500 --exit 3";
  auto config = local_server("cap-srv", fixture_command(options), install_.path().string());
  auto before = std::time(nullptr);
  ASSERT_TRUE(spawn_local(config).has_value());
  auto info = process_info("cap-srv");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->state, ServerState::Online);
  ASSERT_TRUE(info->pid.has_value());
  // Both times are in whole seconds, so a launch within the same second gives equal values.
  EXPECT_GE(info->started_at, before);

  // Exit 1.5 s after launch; the watcher tests every 2 s, so the crash shows at about 2 s.
  ASSERT_TRUE(wait_until([] { return process_state("cap-srv") == ServerState::Crashed; }, 5s));
  // A crash changes the state alone; the pid and start time of the ended process stay readable.
  auto after = process_info("cap-srv");
  EXPECT_EQ(after->pid, info->pid);
  EXPECT_EQ(after->started_at, info->started_at);
  // Ten lines from standard output and one from standard error make 11. Rows can arrive after the
  // state has changed, hence the second wait.
  ASSERT_TRUE(wait_until([] { return testing::stored_lines("cap-srv").size() >= 11; }, 5s));

  const std::vector<std::pair<std::string, std::string>> expected_out = {
      {"INFO", "hello"},
      {"INFO", "CRLF"},
      {"INFO", "mid\rdle"},
      {"ERROR", "WARN: low memory, ERROR follows"},
      {"INFO", "warning: x"},
      {"INFO", std::string(20000, 'x')},
      {"INFO", "bad-\xEF\xBF\xBD-bytes"},
      {"INFO", "after"},
      {"INFO", ""},
      {"INFO", "no-lf\r"},  // the last line has no line feed, so its carriage return stays
  };
  std::vector<std::pair<std::string, std::string>> out_rows;
  bool saw_err = false;
  // The two streams have no fixed order between them, so the standard error row is taken out and
  // the rest is compared in order.
  for (const auto& row : testing::stored_lines("cap-srv")) {
    if (row.message == "err WARN line") {
      // A line from standard error gets ERROR whatever it says; by its text alone this one would
      // be WARN.
      EXPECT_EQ(row.level, "ERROR");
      saw_err = true;
    } else {
      out_rows.emplace_back(row.level, row.message);
    }
  }
  EXPECT_TRUE(saw_err);
  EXPECT_EQ(out_rows, expected_out);

  ASSERT_TRUE(wait_until([&] { return sink_->events().size() >= expected_out.size(); }, 2s));
  std::vector<std::string> payloads;
  for (const auto& event : sink_->events()) {
    EXPECT_EQ(event.name, "server-log-cap-srv");
    payloads.push_back(event.payload);
  }
  // Ten events for eleven rows: the line from standard error is stored but not sent.
  ASSERT_EQ(payloads.size(), expected_out.size());
  // Each payload is a JSON string, so it carries its own quotes and an escaped carriage return,
  // while characters outside ASCII go through as UTF-8.
  EXPECT_EQ(payloads[0], "\"hello\"");
  EXPECT_EQ(payloads[2], "\"mid\\rdle\"");
  EXPECT_EQ(payloads[6], "\"bad-\xEF\xBF\xBD-bytes\"");
  EXPECT_EQ(payloads[9], "\"no-lf\\r\"");
}

TEST_F(LaunchTest, RelaunchReplacesTheEntry) {
  auto config = local_server("again-srv", fixture_command("--exit 0"), install_.path().string());
  ASSERT_TRUE(spawn_local(config).has_value());
  auto first = process_info("again-srv");
  ASSERT_TRUE(wait_until([] { return process_state("again-srv") == ServerState::Crashed; }, 5s));
  std::this_thread::sleep_for(1100ms);  // a new second for started_at
  // The second process must still run when its state is read, so it sleeps instead of exiting at
  // once.
  config.launch.command = fixture_command("--sleep-ms 3000");
  ASSERT_TRUE(spawn_local(config).has_value());
  auto second = process_info("again-srv");
  EXPECT_EQ(second->state, ServerState::Online);
  EXPECT_NE(second->pid, first->pid);
  EXPECT_GT(second->started_at, first->started_at);
}

// The fixture prints its working folder and then its open descriptors, one line each. A descriptor
// of the launching process that leaked into the child would show as a further number after "0 1
// 2".
TEST_F(LaunchTest, RunsInTheInstallFolderWithOnlyStandardDescriptors) {
  auto config = local_server("cwd-srv", fixture_command("--cwd --fds"), install_.path().string());
  ASSERT_TRUE(spawn_local(config).has_value());
  ASSERT_TRUE(wait_until([] { return testing::stored_lines("cwd-srv").size() == 2; }, 5s));
  auto rows = testing::stored_lines("cwd-srv");
  // The child reports a path with symbolic links resolved, so the temporary folder is resolved in
  // the same way before comparing.
  EXPECT_EQ(rows[0].message, std::filesystem::canonical(install_.path()).string());
  EXPECT_EQ(rows[1].message, "0 1 2");
}

TEST_F(LaunchTest, StopEndsTheServerPolitely) {
  auto config = local_server("stop-srv", fixture_command("--sleep-ms 30000"), install_.path().string());
  ASSERT_TRUE(spawn_local(config).has_value());
  auto pid = *find_running("stop-srv");
  auto started = std::chrono::steady_clock::now();
  auto stopped = run_on_runtime(stop_process("stop-srv"));
  EXPECT_TRUE(stopped.has_value());
  // The fixture would sleep for 30 s, so an end within 2 s shows that it reacted to the request
  // and that the forced kill was not needed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(process_state("stop-srv"), ServerState::Offline);
  // The entry keeps its pid after the stop, so find_running still answers here although the state
  // is Offline.
  EXPECT_EQ(find_running("stop-srv"), pid);
  // A process that has ended but was not waited for keeps its /proc folder, so this also shows
  // that the child was reaped.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST_F(LaunchTest, StopForcesAServerThatIgnoresTheRequest) {
  auto config = local_server("stubborn-srv", fixture_command("--ignore-term --out ready --sleep-ms 60000"),
                             install_.path().string());
  ASSERT_TRUE(spawn_local(config).has_value());
  // The "ready" line comes after --ignore-term, so once it is stored the fixture already ignores
  // SIGTERM. Stopping earlier could end it politely and break the lower time bound.
  ASSERT_TRUE(wait_until([] { return !testing::stored_lines("stubborn-srv").empty(); }, 5s));
  auto pid = *find_running("stubborn-srv");
  auto started = std::chrono::steady_clock::now();
  // The stop blocks for the whole grace period, so it runs on another thread while this one looks
  // for the Stopping state.
  auto stop = std::async(std::launch::async, [] { return run_on_runtime(stop_process("stubborn-srv")); });
  ASSERT_TRUE(wait_until([] { return process_state("stubborn-srv") == ServerState::Stopping; }, 1s));
  auto stopped = stop.get();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(stopped.has_value());
  // The forced kill comes after a grace period of 10 s; the 2 s on top leave room for the kill and
  // the wait.
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 12s);
  EXPECT_EQ(process_state("stubborn-srv"), ServerState::Offline);
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }, 3s));
}

TEST_F(LaunchTest, StopReachesTheProcessesOfAStartScript) {
  // The script runs the game as its child; SIGTERM to the script alone would leave the game running.
  struct Case {
    std::string id;
    std::string game_options;
    std::chrono::seconds at_least, below;
  };
  // The polite game must end within 2 s. The stubborn one must be given the full 10 s first, even
  // though the script that started it may end sooner.
  const Case cases[] = {
      {"script-polite", "--pid --sleep-ms 60000", 0s, 2s},
      {"script-stubborn", "--ignore-term --pid --sleep-ms 60000", 10s, 12s},
  };
  for (const auto& c : cases) {
    const std::string command = "'" + testing::fixture_file("start_wrapper.sh") + "' " + fixture_command(c.game_options);
    ASSERT_TRUE(spawn_local(local_server(c.id, command, install_.path().string())).has_value());
    ASSERT_TRUE(wait_until([&] { return !testing::stored_lines(c.id).empty(); }, 5s));
    // With --pid the game prints its own process id, which arrives as the first stored line. The
    // table knows the pid of the script, not this one.
    const int game = std::stoi(testing::stored_lines(c.id)[0].message);
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(run_on_runtime(stop_process(c.id)).has_value());
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, c.at_least) << c.id;
    EXPECT_LT(took, c.below) << c.id;
    EXPECT_EQ(process_state(c.id), ServerState::Offline);
    // The game is a child of the script and not of the launcher, so its end is polled for instead
    // of being expected at the moment the stop returns.
    EXPECT_TRUE(wait_until([&] { return !testing::process_alive(game); }, 2s)) << c.id;
  }
}

TEST_F(LaunchTest, LongLinesAreCutAtSixtyFourKibibytes) {
  constexpr std::size_t kMax = 64 * 1024;
  // The mark comes on top of the limit, so a cut row is longer than 64 KiB.
  const std::string mark = " \xE2\x80\xA6[line truncated]";
  std::string two_byte_chars;
  // The limit is 65536 bytes. One "a" and 32767 characters of two bytes make 65535, and the next
  // character would need byte 65537, so the cut falls one byte short of the limit instead of
  // splitting it.
  for (int i = 0; i < 32767; ++i) two_byte_chars += "\xC3\xA9";
  // A line without a line feed for 3 s, then the ones around the limit.
  const std::string options =
      "--repeat 79 70000 --sleep-ms 3000 --repeat 79 4000000 --hex 0a --out next "
      "--hex 61 --repeat c3a9 40000 --hex 0a --repeat 7a 65536 --hex 0d0a --repeat 77 65537 --hex 0a --out end";
  ASSERT_TRUE(spawn_local(local_server("long-srv", fixture_command(options), install_.path().string())).has_value());

  // The cut line is there while the rest of it is still being printed.
  ASSERT_TRUE(wait_until([] { return !testing::stored_lines("long-srv").empty(); }, 2500ms));
  EXPECT_EQ(testing::stored_lines("long-srv").size(), 1u);
  // The 4000000 bytes that follow belong to the same line and must be dropped up to its line feed;
  // otherwise they would show up as extra rows before "next".
  ASSERT_TRUE(wait_until([] { return testing::stored_lines("long-srv").size() >= 6; }, 10s));

  const std::vector<std::string> expected = {
      std::string(kMax, 'y') + mark,
      "next",
      "a" + two_byte_chars + mark,  // cut before a character that does not fit whole
      std::string(kMax, 'z'),       // exactly the limit, after CR LF
      std::string(kMax, 'w') + mark,
      "end",
  };
  std::vector<std::string> stored;
  for (const auto& row : testing::stored_lines("long-srv")) stored.push_back(row.message);
  EXPECT_EQ(stored, expected);
  // Lines go to the page once their batch is stored.
  ASSERT_TRUE(wait_until([&] { return sink_->events().size() >= expected.size(); }, 2s));
  auto events = sink_->events();
  ASSERT_EQ(events.size(), expected.size());
  EXPECT_EQ(events[0].payload, "\"" + expected[0] + "\"");
}

TEST_F(LaunchTest, StopOfACrashedOrUnknownServer) {
  auto config = local_server("gone-srv", fixture_command("--exit 1"), install_.path().string());
  ASSERT_TRUE(spawn_local(config).has_value());
  ASSERT_TRUE(wait_until([] { return process_state("gone-srv") == ServerState::Crashed; }, 5s));
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_on_runtime(stop_process("gone-srv")).has_value());
  // Nothing is left to signal, so the stop must return without a grace period; it still moves the
  // entry from Crashed to Offline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 600ms);
  EXPECT_EQ(process_state("gone-srv"), ServerState::Offline);

  started = std::chrono::steady_clock::now();
  // Stopping an id that was never launched succeeds and adds no entry.
  EXPECT_TRUE(run_on_runtime(stop_process("never-srv")).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_EQ(process_state("never-srv"), ServerState::Unknown);
}

TEST_F(LaunchTest, StopAndRestartOfARemoteServerAreRefused) {
  auto remote = local_server("far-srv", "./start.sh", std::nullopt);
  remote.launch.type = LaunchType::remote_ssh;
  remote.remote = {"game.example.test", 22, "steam", std::nullopt};
  server::RegistryMap map;
  map.emplace("far-srv", remote);
  map.emplace("near-srv", local_server("near-srv", fixture_command("--exit 0"), install_.path().string()));
  // Neither server is launched here, so the registry is what tells the stop that far-srv is
  // remote. It has to be installed before the calls.
  testing::install_registry(std::move(map));

  const std::string refusal = "'far-srv' runs on game.example.test: the launcher starts remote servers but cannot stop them";
  auto stopped = run_on_runtime(stop_process("far-srv"));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), refusal);
  // A restart gives the same refusal as the stop and launches nothing, so the state stays Unknown.
  auto restarted = run_on_runtime(restart("far-srv", "user-1"));
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error(), refusal);
  EXPECT_EQ(process_state("far-srv"), ServerState::Unknown);
  // A local server that was never launched still stops at once.
  EXPECT_TRUE(run_on_runtime(stop_process("near-srv")).has_value());
}

TEST_F(LaunchTest, WatcherTurnsAStoppingServerOffline) {
  auto config = local_server("watch-srv", fixture_command("--sleep-ms 30000"), install_.path().string());
  ASSERT_TRUE(spawn_local(config).has_value());
  auto pid = *find_running("watch-srv");
  // The state is set by hand and the process killed directly, without stop_process, so the change
  // must come from the watcher. It turns Stopping into Offline, where an Online server would
  // become Crashed.
  process_table().with_lock([](ProcessTable::Map& map) { map.at("watch-srv").state = ServerState::Stopping; });
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(wait_until([] { return process_state("watch-srv") == ServerState::Offline; }, 5s));
}

// Fake programs on PATH that record their arguments.
class ExternalLaunchTest : public LaunchTest {
 protected:
  void SetUp() override {
    // The base part installs the database, registry and sink that launches depend on.
    LaunchTest::SetUp();
    std::filesystem::create_directories(bin_.path());
  }
  // Gives back the arguments a fake program received, one per line of its file. A missing file
  // means that it did not run and gives an empty list. Calls append, so a case removes the file
  // when it wants to see one run alone.
  std::vector<std::string> recorded(const std::string& name) {
    std::vector<std::string> args;
    auto file = bin_ / (name + ".args");
    if (!std::filesystem::exists(file)) return args;
    std::string text = testing::read_file(file);
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      args.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }
  // The script records its arguments first and then runs `tail`, which supplies the output and
  // exit code, so a failing fake is recorded as well.
  void fake(const std::string& name, const std::string& tail) {
    testing::write_script(bin_ / name, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                           (bin_ / (name + ".args")).string() + "'; done\n" + tail);
  }

  testing::TempDir bin_;
};

TEST_F(ExternalLaunchTest, SshFailuresAndGuards) {
  testing::PathPrefix path(bin_.path());
  fake("ssh", "printf 'Permission denied (publickey).\\r\\n\\377' >&2\nexit 255\n");
  auto config = local_server("ssh-srv", "./start.sh", std::nullopt);
  config.launch.type = LaunchType::remote_ssh;
  config.launch.workdir = "/srv/game";
  config.remote = {"example.test", 2222, "steam", std::nullopt};

  auto launched = run_on_runtime(launch_process(config));
  ASSERT_FALSE(launched.has_value());
  // The message keeps the line ending of ssh as it is, and the byte that is not valid UTF-8
  // becomes U+FFFD.
  EXPECT_EQ(launched.error(), "SSH launch failed for ssh-srv: Permission denied (publickey).\r\n\xEF\xBF\xBD");
  EXPECT_EQ(recorded("ssh"), (std::vector<std::string>{"steam@example.test", "-p", "2222", "cd /srv/game && ./start.sh"}));
  EXPECT_EQ(process_state("ssh-srv"), ServerState::Unknown);

  struct Case {
    std::string workdir, command, host, user, error;
  };
  // Some rows hold more than one bad value to fix the order of the checks. The first has a workdir
  // and command starting with '-' but reports the empty host; the second reports the workdir
  // before the host "-h".
  const Case cases[] = {
      {"-x", "-y", "", "u", "No remote host configured for ssh-srv"},
      {"/srv;rm", "./a", "-h", "u", "SSH workdir contains disallowed character ';' in: \"/srv;rm\""},
      {"/srv", "a$(b)", "h", "u", "SSH command contains disallowed character '$' in: \"a$(b)\""},
      {"/srv", "./a", "-v", "u", "SSH host must not begin with '-' (option-injection guard): \"-v\""},
      {"/srv", "./a", "h", "u\n", "SSH sshUser contains disallowed character '\\n' in: \"u\\n\""},
  };
  for (const auto& c : cases) {
    // The file left by the previous run would hide the result; with it gone, an empty list proves
    // that ssh was not started for this row.
    std::filesystem::remove(bin_ / "ssh.args");
    config.launch.workdir = c.workdir;
    config.launch.command = c.command;
    config.remote.host = c.host;
    config.remote.ssh_user = c.user;
    auto refused = run_on_runtime(launch_process(config));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_TRUE(recorded("ssh").empty());
  }
}

TEST_F(ExternalLaunchTest, SteamCmdRunsBeforeTheLocalLaunch) {
  testing::PathPrefix path(bin_.path());
  auto config = local_server("steam-srv", fixture_command("--sleep-ms 20000"), install_.path().string());
  config.launch.type = LaunchType::steam_cmd_managed;
  config.update.app_id = "740";

  // A failing update stops the launch; its standard error is the message, untrimmed.
  fake("steamcmd", "echo 'ERROR! Timeout' >&2\nexit 8\n");
  auto failed = run_on_runtime(launch_process(config));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "SteamCMD app_update failed: ERROR! Timeout\n");
  EXPECT_EQ(process_state("steam-srv"), ServerState::Unknown);

  fake("steamcmd", "exit 4\n");
  // The fake appends, so without this the arguments of the first failed update would come before
  // those of the second.
  std::filesystem::remove(bin_ / "steamcmd.args");
  failed = run_on_runtime(launch_process(config));
  ASSERT_FALSE(failed.has_value());
  // An update that fails without writing to standard error leaves nothing after the colon.
  EXPECT_EQ(failed.error(), "SteamCMD app_update failed: ");
  EXPECT_EQ(recorded("steamcmd"), (std::vector<std::string>{"+force_install_dir", install_.path().string(), "+login",
                                                            "anonymous", "+app_update", "740", "+quit"}));

  fake("steamcmd", "echo updating\nexit 0\n");
  ASSERT_TRUE(run_on_runtime(launch_process(config)).has_value());
  EXPECT_EQ(process_state("steam-srv"), ServerState::Online);
  // The server is stopped so that the next launch under the same id starts without a running
  // process.
  EXPECT_TRUE(run_on_runtime(stop_process("steam-srv")).has_value());

  // Without an app id nothing is updated; without an install path nothing runs at all.
  std::filesystem::remove(bin_ / "steamcmd.args");
  config.update.app_id.reset();
  ASSERT_TRUE(run_on_runtime(launch_process(config)).has_value());
  EXPECT_TRUE(recorded("steamcmd").empty());
  EXPECT_TRUE(run_on_runtime(stop_process("steam-srv")).has_value());
  // The app id is set again, so the missing install path is the one reason left for steamcmd not
  // to run.
  config.update.app_id = "740";
  config.install_path.current().reset();
  auto no_path = run_on_runtime(launch_process(config));
  ASSERT_FALSE(no_path.has_value());
  EXPECT_EQ(no_path.error(), "No install path configured for steam-srv");
  // The arguments file has been absent since before the previous launch, so the empty list covers
  // this refused launch too.
  EXPECT_TRUE(recorded("steamcmd").empty());
}

}  // namespace
}  // namespace quilm::server
