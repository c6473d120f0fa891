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
};

ProbeAnswer run_probe(const testing::TempDir& data, const testing::TempDir& install, const std::string& command,
                      int signal) {
  auto probe = platform::spawn({testing::built_program("tests/quilm_launcher_probe"),
                                {data.path().string(), install.path().string(), command}});
  EXPECT_TRUE(probe.has_value());
  if (!probe) return {};
  auto out = probe->take_stdout();
  const std::string line = read_line(out.get(), 20s);
  ::kill(probe->pid(), signal);
  EXPECT_TRUE(wait_until([&] { return probe->try_wait().value_or(std::nullopt).has_value(); }, 10s));
  const auto space = line.find(' ');
  ProbeAnswer answer{line.substr(0, space), 0};
  if (answer.word != "failed" && space != std::string::npos) answer.pid = std::stoi(line.substr(space + 1));
  return answer;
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
    ASSERT_EQ(launched.word, "launched");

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

    EXPECT_TRUE(run_on_runtime(stop_process(kServer)).has_value());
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
  ASSERT_EQ(launched.word, "launched");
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

TEST(KeeperRuns, RowsOfOtherProcessesAreNeverTakenOver) {
  // A server of another data folder, whose keeper nobody holds.
  testing::TempDir data, other_data, install;
  const auto other = run_probe(other_data, install, fixture_command("--sleep-ms 30000"), SIGKILL);
  ASSERT_EQ(other.word, "launched");

  ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
  // A stale row: its pid belongs to an unrelated process now.
  auto unrelated = platform::spawn({testing::fixture_server(), {"--sleep-ms", "30000"}, std::nullopt, false});
  ASSERT_TRUE(unrelated.has_value());
  auto stale = insert_process_row("stale-srv", db::unix_now());
  ASSERT_TRUE(stale.has_value());
  set_process_running(*stale, static_cast<std::uint32_t>(unrelated->pid()), db::unix_now());
  // A forged row: its pid is the other server's, and its socket leads to that server's keeper.
  auto forged = insert_process_row("forged-srv", db::unix_now());
  ASSERT_TRUE(forged.has_value());
  set_process_running(*forged, static_cast<std::uint32_t>(other.pid), db::unix_now());
  std::filesystem::create_symlink(other_data / "keepers" / keeper_socket_name(1),
                                  *keeper_socket_dir() / keeper_socket_name(*forged));

  adopt_running_servers();
  for (const char* id : {"stale-srv", "forged-srv"}) {
    EXPECT_EQ(process_state(id), ServerState::Unknown) << id;
    ASSERT_EQ(history(id).size(), 1u) << id;
    EXPECT_TRUE(history(id)[0].stopped_at.has_value()) << id;
    EXPECT_EQ(history(id)[0].status, "crashed") << id;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(testing::process_alive(unrelated->pid()));
  EXPECT_TRUE(testing::process_alive(other.pid));
  (void)unrelated->kill();

  // Its own launcher still takes it over.
  ASSERT_TRUE(testing::install_test_db(other_data.path()).has_value());
  adopt_running_servers();
  EXPECT_EQ(process_state(kServer), ServerState::Online);
  EXPECT_TRUE(run_on_runtime(stop_process(kServer)).has_value());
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
    ASSERT_TRUE(wait_until(
        [&] {
          ended = probe->try_wait().value_or(std::nullopt);
          return ended.has_value();
        },
        20s));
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
    EXPECT_TRUE(run_on_runtime(stop_process(kServer)).has_value());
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
    ASSERT_EQ(answer.word, round == 0 ? "launched" : "running");
    if (round == 0) pid = answer.pid;
    EXPECT_EQ(answer.pid, pid);
  }
  EXPECT_EQ(testing::processes_with_argument(tag), std::vector<int>{pid});

  ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
  adopt_running_servers();
  EXPECT_TRUE(run_on_runtime(stop_process(kServer)).has_value());
  EXPECT_TRUE(wait_until([&] { return testing::processes_with_argument(tag).empty(); }, 5s));
  // One row a launch: the first.
  EXPECT_EQ(history(kServer).size(), 1u);
}

}  // namespace
}  // namespace quilm::server
