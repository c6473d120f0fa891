// Servers outlive the launcher that started them, under their keepers, and the next launcher takes them
// over: the console lines printed meanwhile, the exit that happened meanwhile, the stop. A stand-in
// launcher (quilm_launcher_probe) starts the servers and is ended; this test process is the next launcher.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "db/database.h"
#include "platform/process.h"
#include "server/keeper_link.h"
#include "server/launch.h"
#include "server/launch_fixtures.h"
#include "server/local_runs.h"
#include "server/process_rows.h"
#include "server/process_table.h"
#include "support/subprocess.h"
#include "support/test_db.h"
#include "support/test_registry.h"

namespace quilm::server {
namespace {

using namespace std::chrono_literals;
using testing::fixture_command;
using testing::run_on_runtime;
using testing::wait_until;

constexpr const char* kServer = "outlive-srv";

// A line the process writes to `fd`, waiting at most `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

// One run of the stand-in launcher on DATA: its answer line, then ended by `signal`.
struct ProbeAnswer {
  std::string word;  // "launched", "running", "failed"
  int pid = 0;
  std::string line;  // the whole answer
};

// With `ask` ("stop", "restart") it asks for that before it is ended; `before_end` is how long it runs on.
ProbeAnswer run_probe(const testing::TempDir& data, const testing::TempDir& install, const std::string& command,
                      int signal, const std::string& ask = "", std::chrono::milliseconds before_end = 0ms) {
  std::vector<std::string> args = {data.path().string(), install.path().string(), command};
  if (!ask.empty()) args.push_back(ask);
  auto probe = platform::spawn({testing::built_program("tests/quilm_launcher_probe"), args});
  EXPECT_TRUE(probe.has_value());
  if (!probe) return {};
  auto out = probe->take_stdout();
  const std::string line = read_line(out.get(), 20s);
  if (!ask.empty()) {
    EXPECT_EQ(read_line(out.get(), 20s), "asked");
  }
  std::this_thread::sleep_for(before_end);
  ::kill(probe->pid(), signal);
  EXPECT_TRUE(wait_until([&] { return probe->try_wait().value_or(std::nullopt).has_value(); }, 10s));
  const auto space = line.find(' ');
  ProbeAnswer answer{line.substr(0, space), 0, line};
  if (answer.word != "failed" && space != std::string::npos) answer.pid = std::stoi(line.substr(space + 1));
  return answer;
}

// A stop that answers success, or the text it failed with.
void expect_stopped(const std::string& id) {
  const auto stopped = run_on_runtime(stop_process(id));
  EXPECT_TRUE(stopped.has_value()) << id << ": " << stopped.error();
}

void expect_launched(const ServerConfig& config) {
  const auto launched = spawn_local(config);
  ASSERT_TRUE(launched.has_value()) << launched.error();
}

// The run-history rows of the server, oldest first.
struct HistoryRow {
  std::optional<std::int64_t> pid, stopped_at, exit_code;
  std::string status;
};
std::vector<HistoryRow> history(const std::string& server_id) {
  std::vector<HistoryRow> rows;
  auto conn = db::db_conn();
  auto st = conn->prepare("SELECT pid, stopped_at, exit_code, status FROM processes WHERE server_id = ?1 ORDER BY id");
  if (!st || !st->bind_all(server_id)) return rows;
  for (;;) {
    auto stepped = st->step();
    if (!stepped || !*stepped) break;
    rows.push_back({*st->get<std::optional<std::int64_t>>(0), *st->get<std::optional<std::int64_t>>(1),
                    *st->get<std::optional<std::int64_t>>(2), *st->get<std::string>(3)});
  }
  return rows;
}

// The numbers of the stored "tick N" lines.
std::set<int> stored_ticks(const std::string& server_id) {
  std::set<int> ticks;
  for (const auto& row : testing::stored_lines(server_id)) {
    if (row.message.starts_with("tick ")) ticks.insert(std::stoi(row.message.substr(5)));
  }
  return ticks;
}

TEST(KeeperRuns, ServersOutliveTheirLauncherAndAreTakenOver) {
  const std::string wrapper = "'" + testing::fixture_file("start_wrapper.sh") + "' ";
  struct Case {
    int signal;
    std::string game;  // the start script's child
  };
  const Case cases[] = {
      {SIGTERM, "--ticks 100"},  // the start script and its game: two processes
      {SIGKILL, "--ignore-term --ticks 100"},  // the stop has to force it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    testing::TempDir data, install;
    const std::string tag = "--outlive-" + std::to_string(c.signal) + "-" + std::to_string(getpid());
    const auto launched = run_probe(data, install, wrapper + fixture_command(tag + " " + c.game), c.signal);
    ASSERT_EQ(launched.word, "launched") << launched.line;

    // No launcher for 3 s: the start script and its game print on.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(testing::process_alive(launched.pid));
    ASSERT_EQ(testing::processes_with_argument(tag).size(), 2u);

    ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
    adopt_running_servers();
    EXPECT_EQ(process_state(kServer), ServerState::Online);
    EXPECT_EQ(find_running(kServer), static_cast<std::uint32_t>(launched.pid));

    // Every line printed while no launcher ran is stored, the numbers without a gap.
    ASSERT_TRUE(wait_until([] { return stored_ticks(kServer).size() >= 30; }, 5s));
    const auto ticks = stored_ticks(kServer);
    EXPECT_EQ(*ticks.begin(), 0);
    EXPECT_EQ(static_cast<std::size_t>(*ticks.rbegin()) + 1, ticks.size()) << "a gap in the stored ticks";

    expect_stopped(kServer);
    EXPECT_EQ(process_state(kServer), ServerState::Offline);
    EXPECT_TRUE(wait_until([&] { return testing::processes_with_argument(tag).empty(); }, 5s));
    EXPECT_FALSE(testing::process_alive(launched.pid));
    ASSERT_TRUE(wait_until([] { return history(kServer).size() == 1 && history(kServer)[0].stopped_at; }, 5s));
    const auto row = history(kServer)[0];
    EXPECT_EQ(row.pid, launched.pid);
    EXPECT_TRUE(row.exit_code.has_value());
    EXPECT_EQ(row.status, "offline");
  }
}

TEST(KeeperRuns, AnExitWhileNoLauncherRunsIsSeenAsACrash) {
  testing::TempDir data, install;
  const auto launched = run_probe(data, install, fixture_command("--out 'last words' --sleep-ms 300 --exit 3"), SIGKILL);
  ASSERT_EQ(launched.word, "launched") << launched.line;
  ASSERT_TRUE(wait_until([&] { return !testing::process_alive(launched.pid); }, 5s));

  ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
  adopt_running_servers();
  EXPECT_EQ(process_state(kServer), ServerState::Crashed);
  ASSERT_TRUE(wait_until([] { return !history(kServer).empty() && history(kServer)[0].stopped_at; }, 5s));
  EXPECT_EQ(history(kServer)[0].exit_code, 3);
  EXPECT_EQ(history(kServer)[0].status, "crashed");
  const auto lines = testing::stored_lines(kServer);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "last words");
}

// The end of a run leaves no folder behind that is not there: the keepers' folder (or the data folder
// around it) removed meanwhile stays removed.
TEST(KeeperRuns, TheEndOfARunDoesNotMakeTheKeepersFolderAgain) {
  testing::TempDir data, install;
  ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
  ASSERT_NO_FATAL_FAILURE(
      expect_launched(testing::local_server(kServer, fixture_command("--sleep-ms 500 --exit 0"), install.path().string())));
  std::filesystem::remove_all(data / "keepers");
  ASSERT_TRUE(wait_until([] { return !history(kServer).empty() && history(kServer)[0].stopped_at; }, 10s));
  EXPECT_EQ(history(kServer)[0].status, "crashed");
  EXPECT_FALSE(std::filesystem::exists(data / "keepers"));
}

TEST(KeeperRuns, RowsOfOtherProcessesAreNeverTakenOver) {
  // A server of another data folder, whose keeper nobody holds.
  testing::TempDir data, other_data, install;
  const auto other = run_probe(other_data, install, fixture_command("--sleep-ms 30000"), SIGKILL);
  ASSERT_EQ(other.word, "launched") << other.line;

  ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
  // A stop of a server that is not running asks the registry for its launch type.
  testing::install_registry({});
  // Stale rows: their pid belongs to an unrelated process now. One holds a whole proof (whose start
  // time differs), one is of a launch from before rows held their keeper's pid and proves nothing.
  auto unrelated = platform::spawn({testing::fixture_server(), {"--sleep-ms", "30000"}, std::nullopt, false});
  ASSERT_TRUE(unrelated.has_value());
  const auto unrelated_stat = platform::process_stat(unrelated->pid());
  ASSERT_TRUE(unrelated_stat.has_value());
  const auto unrelated_pid = static_cast<std::uint32_t>(unrelated->pid());
  const std::pair<const char*, RunProof> stale_rows[] = {
      {"stale-srv", RunProof{unrelated_pid, unrelated_stat->start_ticks + 1, static_cast<std::uint32_t>(getpid()),
                             std::nullopt}},
      {"old-srv", RunProof{unrelated_pid, unrelated_stat->start_ticks, std::nullopt, std::nullopt}},
  };
  for (const auto& [id, proof] : stale_rows) {
    auto stale = insert_process_row(id, db::unix_now());
    ASSERT_TRUE(stale.has_value());
    set_process_running(*stale, proof, db::unix_now());
  }
  // A forged row: the other server's very pid, start time and session, and its socket leads to that
  // server's keeper.
  auto forged = insert_process_row("forged-srv", db::unix_now());
  ASSERT_TRUE(forged.has_value());
  const auto other_stat = platform::process_stat(other.pid);
  ASSERT_TRUE(other_stat.has_value());
  set_process_running(*forged,
                      RunProof{static_cast<std::uint32_t>(other.pid), other_stat->start_ticks,
                               static_cast<std::uint32_t>(other_stat->session), std::nullopt},
                      db::unix_now());
  std::filesystem::create_symlink(other_data / "keepers" / keeper_socket_name(1),
                                  *keeper_socket_dir() / keeper_socket_name(*forged));

  adopt_running_servers();
  // The stale rows' runs ended (how is not known): they read as their last state; the forged one was
  // never this launcher's.
  EXPECT_EQ(process_state("stale-srv"), ServerState::Crashed);
  EXPECT_EQ(process_state("old-srv"), ServerState::Crashed);
  EXPECT_EQ(process_state("forged-srv"), ServerState::Unknown);
  for (const char* id : {"stale-srv", "old-srv", "forged-srv"}) {
    ASSERT_EQ(history(id).size(), 1u) << id;
    EXPECT_TRUE(history(id)[0].stopped_at.has_value()) << id;
    EXPECT_EQ(history(id)[0].status, "crashed") << id;
    expect_stopped(id);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(testing::process_alive(unrelated->pid()));
  EXPECT_TRUE(testing::process_alive(other.pid));
  (void)unrelated->kill();

  // Its own launcher still takes it over.
  ASSERT_TRUE(testing::install_test_db(other_data.path()).has_value());
  adopt_running_servers();
  EXPECT_EQ(process_state(kServer), ServerState::Online);
  expect_stopped(kServer);
}

// A launcher that ends after a batch of console lines is stored and before the keeper has heard so: the
// next launcher resumes after the stored lines, so none is stored twice and none is missing.
TEST(KeeperRuns, ALauncherEndedBetweenStoreAndAckLeavesEveryLineStoredOnce) {
  constexpr int kLines = 2000;
  for (const char* end_at : {"line 1", "line 153", "line 2000"}) {
    SCOPED_TRACE(end_at);
    testing::TempDir data, install;
    auto probe = platform::spawn({testing::built_program("tests/quilm_launcher_probe"),
                                  {data.path().string(), install.path().string(),
                                   fixture_command("--lines " + std::to_string(kLines) + " --sleep-ms 60000"), end_at}});
    ASSERT_TRUE(probe.has_value());
    std::optional<platform::ExitStatus> ended;
    const bool ended_in_time = wait_until(
        [&] {
          ended = probe->try_wait().value_or(std::nullopt);
          return ended.has_value();
        },
        20s);
    if (!ended_in_time) (void)probe->kill();  // it would wait for ever
    ASSERT_TRUE(ended_in_time) << "the probe did not end at the line within 20 s";
    ASSERT_EQ(ended->code, 7) << "the probe did not end at the line";

    ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
    adopt_running_servers();
    ASSERT_EQ(process_state(kServer), ServerState::Online);
    ASSERT_TRUE(wait_until([&] { return testing::stored_lines(kServer).size() >= kLines; }, 10s));
    std::this_thread::sleep_for(300ms);  // time for a line twice to arrive
    std::vector<std::string> want, stored;
    for (int i = 1; i <= kLines; ++i) want.push_back("line " + std::to_string(i));
    for (const auto& row : testing::stored_lines(kServer)) stored.push_back(row.message);
    EXPECT_EQ(stored, want);
    expect_stopped(kServer);
  }
}

TEST(KeeperRuns, EveryLauncherAfterTheFirstFindsTheServerRunning) {
  testing::TempDir data, install;
  const std::string tag = "--rounds-" + std::to_string(getpid());
  const std::string command = fixture_command(tag + " --sleep-ms 120000");
  int pid = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto answer = run_probe(data, install, command, SIGKILL);
    ASSERT_EQ(answer.word, round == 0 ? "launched" : "running") << answer.line;
    if (round == 0) pid = answer.pid;
    EXPECT_EQ(answer.pid, pid);
  }
  EXPECT_EQ(testing::processes_with_argument(tag), std::vector<int>{pid});

  ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
  adopt_running_servers();
  expect_stopped(kServer);
  EXPECT_TRUE(wait_until([&] { return testing::processes_with_argument(tag).empty(); }, 5s));
  // One row a launch: the first.
  EXPECT_EQ(history(kServer).size(), 1u);
}

std::size_t stored_count(const std::string& server_id, std::string_view text) {
  std::size_t n = 0;
  for (const auto& row : testing::stored_lines(server_id)) n += row.message == text;
  return n;
}

bool keeper_attached(const std::string& id) {
  return process_table().with_lock([&](ProcessTable::Map& map) {
    auto it = map.find(id);
    return it != map.end() && it->second.keeper != nullptr;
  });
}

// A stop that meets the server's end (its keeper has handed over the exit and gone) has nothing left to
// do: the signal says the server has ended, not that the keeper is unreachable.
TEST(KeeperRuns, ASignalAfterTheExitWasHandedOverSaysTheServerEnded) {
  testing::TempDir data, install;
  ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
  ASSERT_NO_FATAL_FAILURE(
      expect_launched(testing::local_server(kServer, fixture_command("--sleep-ms 300 --exit 0"), install.path().string())));
  const auto link = process_table().with_lock([](ProcessTable::Map& map) { return map.at(kServer).keeper; });
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(wait_until([] { return !keeper_attached(kServer); }, 10s)) << "the exit was not collected";
  EXPECT_EQ(run_on_runtime(link->signal(SIGTERM)), ESRCH);
  EXPECT_EQ(run_on_runtime(link->signal(SIGKILL)), ESRCH);
}

// A keeper that is gone while its server lives: the server stays known and open, one line says why, a
// launch is refused and a stop reaches the server all the same.
TEST(KeeperRuns, AServerWhoseKeeperIsGoneStaysKnownAndStoppable) {
  enum class Loss { killed_while_running, killed_before_start_up, folder_removed };
  const Loss cases[] = {Loss::killed_while_running, Loss::killed_before_start_up, Loss::folder_removed};
  for (const Loss loss : cases) {
    SCOPED_TRACE(static_cast<int>(loss));
    testing::TempDir data, install;
    const std::string tag = "--lost-" + std::to_string(getpid()) + "-" + std::to_string(static_cast<int>(loss));
    const std::string command = fixture_command(tag + " --sleep-ms 60000");
    int pid = 0;
    if (loss == Loss::killed_while_running) {
      ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
      ASSERT_NO_FATAL_FAILURE(expect_launched(testing::local_server(kServer, command, install.path().string())));
      pid = static_cast<int>(*find_running(kServer));
      ::kill(testing::parent_of(pid), SIGKILL);
    } else {
      const auto launched = run_probe(data, install, command, SIGKILL);
      ASSERT_EQ(launched.word, "launched") << launched.line;
      pid = launched.pid;
      if (loss == Loss::killed_before_start_up) {
        ::kill(testing::parent_of(pid), SIGKILL);
        ASSERT_TRUE(wait_until([&] { return testing::parent_of(pid) == 1 || testing::parent_of(pid) == getpid(); }, 5s));
      } else {
        std::filesystem::remove_all(data / "keepers");
      }
      ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
      adopt_running_servers();
    }
    ASSERT_TRUE(wait_until([] { return stored_count(kServer, kConsoleLostLine) == 1; }, 5s));
    EXPECT_EQ(process_state(kServer), ServerState::Online);
    EXPECT_EQ(find_running(kServer), static_cast<std::uint32_t>(pid));
    EXPECT_TRUE(testing::process_alive(pid));
    ASSERT_EQ(history(kServer).size(), 1u);
    EXPECT_FALSE(history(kServer)[0].stopped_at.has_value());
    auto claim = claim_launch(kServer);
    ASSERT_FALSE(claim.has_value());
    EXPECT_EQ(claim.error(), "Server 'outlive-srv' is already running");
    // Another start-up finds it again, and says so no second time.
    adopt_running_servers();
    EXPECT_EQ(process_state(kServer), ServerState::Online);
    EXPECT_EQ(stored_count(kServer, kConsoleLostLine), 1u);

    const auto asked = std::chrono::steady_clock::now();
    expect_stopped(kServer);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "a keeper known gone is not waited for";
    EXPECT_TRUE(wait_until([&] { return testing::processes_with_argument(tag).empty(); }, 5s));
    EXPECT_EQ(process_state(kServer), ServerState::Offline);
    ASSERT_TRUE(wait_until([] { return history(kServer)[0].stopped_at.has_value(); }, 5s));
    EXPECT_EQ(history(kServer)[0].status, "offline");
  }
}

// A keeper stopped (SIGSTOP) across a start-up holds nothing up; once it goes on it is attached.
TEST(KeeperRuns, AStalledKeeperIsAttachedWhenItAnswers) {
  testing::TempDir data, install;
  const std::string tag = "--stalled-" + std::to_string(getpid());
  const auto launched = run_probe(data, install, fixture_command(tag + " --sleep-ms 60000"), SIGKILL);
  ASSERT_EQ(launched.word, "launched") << launched.line;
  const int keeper = testing::parent_of(launched.pid);
  ::kill(keeper, SIGSTOP);

  ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
  // As the setup step does it: nothing waits for the keepers.
  const auto started = std::chrono::steady_clock::now();
  adopt_running_servers(0ms);
  EXPECT_LE(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_EQ(process_state(kServer), ServerState::Online);
  EXPECT_FALSE(keeper_attached(kServer));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(stored_count(kServer, kConsoleLostLine), 0u) << "a stalled keeper is not gone";
  EXPECT_EQ(process_state(kServer), ServerState::Online);

  ::kill(keeper, SIGCONT);
  ASSERT_TRUE(wait_until([] { return keeper_attached(kServer); }, 5s));
  expect_stopped(kServer);
  EXPECT_EQ(process_state(kServer), ServerState::Offline);
  ASSERT_TRUE(wait_until([] { return history(kServer)[0].stopped_at.has_value(); }, 5s));
  EXPECT_EQ(history(kServer)[0].exit_code, 128 + SIGTERM);
  EXPECT_EQ(history(kServer)[0].status, "offline");
}

// A stop whose keeper does not answer within 5 s signals the proven group itself, and the keeper hands
// over the exit once it goes on.
TEST(KeeperRuns, AStopThroughAStalledKeeperReachesTheServer) {
  testing::TempDir data, install;
  ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
  const std::string tag = "--stall-stop-" + std::to_string(getpid());
  ASSERT_NO_FATAL_FAILURE(expect_launched(testing::local_server(kServer, fixture_command(tag + " --sleep-ms 60000"), install.path().string())));
  const int pid = static_cast<int>(*find_running(kServer));
  const int keeper = testing::parent_of(pid);
  ::kill(keeper, SIGSTOP);
  const auto asked = std::chrono::steady_clock::now();
  expect_stopped(kServer);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 8s);
  EXPECT_FALSE(testing::process_alive(pid));
  EXPECT_EQ(process_state(kServer), ServerState::Offline);
  ::kill(keeper, SIGCONT);
  ASSERT_TRUE(wait_until([] { return history(kServer)[0].exit_code.has_value(); }, 5s));
  EXPECT_EQ(history(kServer)[0].exit_code, 128 + SIGTERM);
  EXPECT_EQ(history(kServer)[0].status, "offline");
}

// A stop or restart under way when its launcher ends: the next launcher reads it offline (never crashed,
// never launched again), and a cut restart says so once.
TEST(KeeperRuns, AStopOrRestartCutByTheLaunchersEndEndsOffline) {
  struct Case {
    const char* ask;
    std::chrono::milliseconds next_launcher_after;  // the server saves for 4 s
  };
  const Case cases[] = {{"stop", 500ms}, {"stop", 6s}, {"restart", 500ms}, {"restart", 6s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ask) + " " + std::to_string(c.next_launcher_after.count()));
    testing::TempDir data, install;
    const std::string tag = "--cut-" + std::to_string(getpid()) + "-" + std::to_string(&c - cases);
    const auto launched =
        run_probe(data, install, fixture_command(tag + " --save-on-term 4000 --sleep-ms 60000"), SIGKILL, c.ask);
    ASSERT_EQ(launched.word, "launched") << launched.line;
    const auto copies = [&] { return testing::processes_with_argument(tag).size(); };
    std::this_thread::sleep_for(c.next_launcher_after);
    EXPECT_LE(copies(), 1u);

    ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
    adopt_running_servers();
    const auto state = process_state(kServer);
    EXPECT_TRUE(state == ServerState::Stopping || state == ServerState::Offline) << server_state_wire(state);
    ASSERT_TRUE(wait_until([] { return process_state(kServer) == ServerState::Offline && history(kServer)[0].stopped_at; }, 10s));
    EXPECT_EQ(copies(), 0u);
    ASSERT_EQ(history(kServer).size(), 1u) << "launched again";
    EXPECT_EQ(history(kServer)[0].status, "offline");
    EXPECT_EQ(history(kServer)[0].exit_code, 0);
    const std::size_t lines = std::string(c.ask) == "restart" ? 1 : 0;
    EXPECT_EQ(stored_count(kServer, kRestartInterruptedLine), lines);
    adopt_running_servers();
    EXPECT_EQ(process_state(kServer), ServerState::Offline);
    EXPECT_EQ(stored_count(kServer, kRestartInterruptedLine), lines);
  }
}

// A restart whose launcher ended after the stop and before the launch.
TEST(KeeperRuns, ARestartCutAfterItsStopIsToldOnce) {
  testing::TempDir data;
  ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
  auto row = insert_process_row(kServer, db::unix_now());
  ASSERT_TRUE(row.has_value());
  set_process_intent(*row, kIntentRestart);
  close_process_row(*row, db::unix_now(), 0, "offline");
  for (int start_up = 0; start_up < 2; ++start_up) {
    adopt_running_servers();
    EXPECT_EQ(process_state(kServer), ServerState::Offline);
    EXPECT_EQ(stored_count(kServer, kRestartInterruptedLine), 1u);
  }
}

// After a restart of the launcher a server with no open row reads as its last run ended.
TEST(KeeperRuns, TheLastRunOfTheEarlierLauncherIsTheState) {
  struct Case {
    std::string options, ask;
    ServerState want;
    std::optional<std::int64_t> exit_code;
  };
  const Case cases[] = {
      {"--sleep-ms 300 --exit 3", "", ServerState::Crashed, 3},
      {"--sleep-ms 60000", "stop", ServerState::Offline, 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    testing::TempDir data, install;
    const auto launched = run_probe(data, install, fixture_command(c.options), SIGKILL, c.ask, 2s);
    ASSERT_EQ(launched.word, "launched") << launched.line;
    ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
    ASSERT_TRUE(history(kServer)[0].stopped_at.has_value()) << "the earlier launcher closed the row";
    adopt_running_servers();
    EXPECT_EQ(process_state(kServer), c.want);
    EXPECT_EQ(find_running(kServer), std::nullopt);
    EXPECT_EQ(history(kServer)[0].exit_code, c.exit_code);
    // Nothing of the closed run is left in the keepers' folder.
    EXPECT_TRUE(wait_until([&] { return std::filesystem::is_empty(data / "keepers"); }, 3s));
  }
}

// A start script that daemonises its server: the daemon leaves the group, and the run is still its keeper's
// to stop.
TEST(KeeperRuns, AServerThatLeftItsGroupIsStopped) {
  testing::TempDir data, install;
  ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
  const std::string tag = "--setsid-" + std::to_string(getpid());
  const std::string command =
      "/bin/sh -c \"setsid '" + testing::fixture_server() + "' " + tag + " --sleep-ms 60000 & sleep 0.3\"";
  ASSERT_NO_FATAL_FAILURE(expect_launched(testing::local_server(kServer, command, install.path().string())));
  // The daemon once its setsid has run it (setsid's own command line carries the tag too).
  int daemon = 0;
  ASSERT_TRUE(wait_until([&] {
    auto found = testing::processes_with_argument(tag);
    daemon = found.size() == 1 ? found.front() : 0;
    return daemon != 0 && platform::process_stat(daemon) && platform::process_stat(daemon)->session == daemon;
  }, 5s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(process_state(kServer), ServerState::Online) << "its start script has ended, the server has not";
  expect_stopped(kServer);
  EXPECT_EQ(process_state(kServer), ServerState::Offline);
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(daemon)); }, 5s))
      << "the daemon survived the stop, or was left unreaped";
  ASSERT_TRUE(wait_until([] { return history(kServer)[0].stopped_at.has_value(); }, 5s));
  EXPECT_EQ(history(kServer)[0].status, "offline");
}

// A row from before rows held the keeper's pid proves nothing: a stop whose keeper does not answer sends
// no signal and says why.
TEST(KeeperRuns, AStopThatCannotReachTheKeeperOfAnUnprovenRunSaysSo) {
  testing::TempDir data, install;
  const auto launched = run_probe(data, install, fixture_command("--sleep-ms 60000"), SIGKILL);
  ASSERT_EQ(launched.word, "launched") << launched.line;
  ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
  {
    auto conn = db::db_conn();
    ASSERT_TRUE(conn->execute("UPDATE processes SET start_ticks = NULL, keeper_pid = NULL, keeper_start_ticks = NULL"));
  }
  adopt_running_servers();
  ASSERT_TRUE(keeper_attached(kServer));
  const int keeper = testing::parent_of(launched.pid);
  ::kill(keeper, SIGSTOP);
  auto stopped = run_on_runtime(stop_process(kServer));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "Could not reach the console keeper of 'outlive-srv': Connection timed out (os error 110)");
  EXPECT_TRUE(testing::process_alive(launched.pid)) << "an unproven run was signalled";
  ::kill(keeper, SIGCONT);
  expect_stopped(kServer);
  EXPECT_TRUE(wait_until([&] { return !testing::process_alive(launched.pid); }, 5s));
}

}  // namespace
}  // namespace quilm::server
