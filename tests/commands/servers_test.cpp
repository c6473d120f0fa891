/*
 * Runs the server commands against a real database and, for launch, stop and restart, against real
 * child processes. A test typically inserts a session, installs a registry, calls a command and
 * compares the returned JSON or the exact error text, then looks at what the command left behind:
 * process state, registry entry or audit rows. The registry, the process table, the update cache
 * and the environment are shared by the whole test process. Tests that launch therefore use server
 * ids of their own and stop what they started, since a leftover running entry would make a later
 * launch of the same id fail.
 */
#include "commands/servers.h"

#include <cstdlib>
#include <csignal>
#include <fstream>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "panel/gates_fixture.h"
#include "platform/app_dirs.h"
#include "server/definitions.h"
#include "server/launch.h"
#include "server/launch_fixtures.h"
#include "server/process_table.h"
#include "server/registry.h"
#include "support/audit_rows.h"
#include "support/subprocess.h"
#include "updater/update_cache.h"
#include "support/test_registry.h"
#include "support/test_db.h"

namespace quilm::commands {
namespace {

using namespace std::chrono_literals;
using testing::AuditRow;
using testing::run_on_runtime;
using testing::wait_until;

// Starts from a fresh database and an empty registry. The process table is not reset here, so a
// test has to end its own processes.
class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::install_test_db(data_.path()).has_value());
    testing::install_registry({});
  }

  // Both optional arguments are raw JSON text: a list of global permissions and a map from server
  // id to role. Left out, they stay unset in the session row; the other columns keep the defaults
  // of `SessionRow`.
  void sign_in(const std::string& role, std::optional<std::string> permissions = std::nullopt,
               std::optional<std::string> server_roles = std::nullopt) {
    testing::SessionRow row;
    row.role = role;
    row.permissions_json = std::move(permissions);
    row.server_roles_json = std::move(server_roles);
    testing::insert_session(row);
  }

  // Replaces the registry as a whole, so a test must pass all the servers it needs in one call.
  // Ids are expected to be distinct.
  void install(std::vector<server::ServerConfig> configs) {
    server::RegistryMap map;
    for (auto& c : configs) map.emplace(c.id, std::move(c));
    testing::install_registry(std::move(map));
  }

  // Describes a server whose launch command is the test fixture program with the given options.
  // Its install path is the temporary directory, which exists. Tests pass a sleep of 30 seconds so
  // that the process does not end by itself while they are looking at it.
  server::ServerConfig fixture_server(const std::string& id, const std::string& options) {
    return testing::local_server(id, testing::fixture_command(options), install_.path().string());
  }

  testing::TempDir data_;
  testing::TempDir install_;
};

// The registry is empty, so "x" is also an unknown server. Getting the sign-in error instead of
// "not found" shows that the session is checked before the lookup. The last three commands are
// coroutines and have to be run on the runtime.
TEST_F(ServersTest, SignInIsRequired) {
  EXPECT_EQ(list_servers().error(), "Not authenticated");
  EXPECT_EQ(get_server("x").error(), "Not authenticated");
  EXPECT_EQ(get_server_logs("x", std::nullopt).error(), "Not authenticated");
  EXPECT_EQ(update_server_install_path("x", "/srv").error(), "Not authenticated");
  EXPECT_EQ(run_on_runtime(launch_server("x")).error(), "Not authenticated");
  EXPECT_EQ(run_on_runtime(stop_server("x")).error(), "Not authenticated");
  EXPECT_EQ(run_on_runtime(restart_server("x")).error(), "Not authenticated");
  EXPECT_TRUE(testing::audit_rows().empty());
}

TEST_F(ServersTest, ListRowsInKeyOrder) {
  sign_in("member");
  // An empty registry lists as an empty array, not as null or an error.
  EXPECT_EQ(list_servers()->text, "[]");

  // The install path of the first server is a regular file, which is enough to be detected: the
  // path has to exist but need not be a directory.
  testing::write_file(install_ / "srv.bin", "x");
  auto a = testing::local_server("list-a", "run", (install_ / "srv.bin").string());
  a.display_name = "A \"one\"";
  a.game = "Rust";
  a.engine = "unity";
  a.accent_color = "#fff";
  a.tags = {"pvp", "eu"};
  a.update.type = server::UpdateType::git_hub;
  a.banner = "b.png";
  a.modpack = server::ModpackRef{"https://m/manifest.json", std::nullopt, "https://cf"};
  auto b = testing::local_server("list-b", "run", std::nullopt);
  b.update.type = server::UpdateType::fivem_artifact;
  b.connect_url = "fivem://connect/x";
  auto c = testing::local_server("list-c", "run", (install_ / "missing").string());
  // Only this id is marked in the cache. The other two servers have no entry and must list as
  // having no update.
  updater::update_cache().set("list-a", true);
  install({a, b, c});

  auto listed = list_servers();
  ASSERT_TRUE(listed.has_value());
  // The ordered JSON type keeps the fields as they were sent, so comparing the dumped row below
  // checks field order as well as values.
  auto rows = nlohmann::ordered_json::parse(listed->text);
  ASSERT_EQ(rows.size(), 3u);
  // Rows are looked up by id, so the checks below do not depend on their position.
  std::map<std::string, nlohmann::ordered_json> by_id;
  for (auto& row : rows) by_id[row["id"]] = row;
  EXPECT_EQ(by_id["list-a"].dump(),
            R"({"id":"list-a","displayName":"A \"one\"","game":"Rust","engine":"unity","accentColor":"#fff",)"
            R"("tags":["pvp","eu"],"state":"unknown","installDetected":true,"updateAvailable":true,"banner":"b.png",)"
            R"("bgVideo":null,"updateType":"GitHub","connectUrl":null,)"
            R"("modpack":{"manifestUrl":"https://m/manifest.json","mrpackUrl":null,"curseforgeUrl":"https://cf"}})");
  // Two ways of not being detected: list-b has no install path at all, list-c has one that does
  // not exist. The update type of list-c was not set above, so it shows the fixture's default.
  const std::tuple<std::string, bool, bool, std::string> cases[] = {
      {"list-b", false, false, "FivemArtifact"},
      {"list-c", false, false, "Steamcmd"},
  };
  for (const auto& [id, detected, update, type] : cases) {
    EXPECT_EQ(by_id[id]["installDetected"], detected) << id;
    EXPECT_EQ(by_id[id]["updateAvailable"], update) << id;
    EXPECT_EQ(by_id[id]["updateType"], type) << id;
    EXPECT_EQ(by_id[id]["modpack"], nullptr) << id;
  }
  EXPECT_EQ(by_id["list-b"]["connectUrl"], "fivem://connect/x");
}

// A member without any granted permission may read the full configuration. Ids are matched with
// case, so the upper-case spelling is unknown.
TEST_F(ServersTest, GetServer) {
  sign_in("member");
  auto a = testing::local_server("get-a", "run", "/srv/a");
  install({a});
  EXPECT_EQ(get_server("get-a")->text, server::serialize_server_config(a));
  EXPECT_EQ(get_server("GET-A").error(), "Server 'GET-A' not found");
}

// Newest second first; the lines of one second in the order they were printed.
TEST_F(ServersTest, LogsNewestFirstWithLimits) {
  sign_in("member");
  {
    auto guard = db::db_conn();
    // One transaction for all the inserts spares a commit for each of the 5100 rows. The
    // surrounding block releases the connection guard before the commands below run.
    ASSERT_TRUE(guard->execute_batch("BEGIN"));
    for (int i = 0; i < 5100; ++i) {
      // Ten lines per second; the order within a second is the insert order.
      ASSERT_TRUE(guard->execute("INSERT INTO server_logs (server_id, timestamp, level, message) VALUES (?1, ?2, ?3, ?4)",
                                 "logs-srv", 1000 + i / 10, "INFO", std::to_string(i)));
    }
    // This row belongs to another server and has the highest timestamp. Without the filter on
    // server id it would head the results.
    ASSERT_TRUE(guard->execute("INSERT INTO server_logs (server_id, timestamp, level, message) VALUES ('other', 9999, 'INFO', 'o')"));
    ASSERT_TRUE(guard->execute_batch("COMMIT"));
  }
  // No limit gives 500 rows, and 10000 is cut to the cap of 5000. Zero gives none. A negative
  // limit is not capped and returns all 5100, which is why more than 5000 rows are inserted.
  const std::pair<std::optional<std::int64_t>, std::size_t> cases[] = {
      {std::nullopt, 500}, {10000, 5000}, {0, 0}, {-1, 5100}, {3, 3},
  };
  for (const auto& [limit, count] : cases) {
    auto logs = get_server_logs("logs-srv", limit);
    ASSERT_TRUE(logs.has_value());
    auto rows = nlohmann::ordered_json::parse(logs->text);
    // Prints -99 for a missing limit, so that a failure can be told apart from the -1 case.
    ASSERT_EQ(rows.size(), count) << limit.value_or(-99);
    for (std::size_t k = 0; k < rows.size(); ++k) {
      // Timestamps run from 1000 to 1509, ten messages to a second. Row 0 is (509 - 0) * 10 + 0 =
      // 5090, row 9 is 5099, and row 10 steps back one second to 5080.
      EXPECT_EQ(rows[k]["message"], std::to_string((509 - k / 10) * 10 + k % 10)) << k;
    }
  }
  // With a limit of one the result is 5090, the first line of the newest second, and not 5099, the
  // line inserted last.
  auto first = nlohmann::ordered_json::parse(get_server_logs("logs-srv", 1)->text);
  EXPECT_EQ(first.dump(), R"([{"timestamp":1509,"level":"INFO","message":"5090"}])");
  EXPECT_EQ(get_server_logs("nobody", std::nullopt)->text, "[]");
}

// Pins the environment variables that decide where the user's data and cache folders are, so the
// refused paths are known in advance. Signs in with the permission that changing a path needs.
class InstallPathTest : public ServersTest {
 protected:
  void SetUp() override {
    ServersTest::SetUp();
    home_ = (install_ / "home").string();
    // The old values are copied before anything is changed, because a later `setenv` may
    // invalidate the pointer from `getenv`. An unset variable is kept as nullopt, so it is unset
    // again afterwards and not left as an empty string.
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      const char* v = std::getenv(var);
      saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("HOME", home_.c_str(), 1);
    // With this unset, the data folder falls back to .local/share below HOME, which is what the
    // AppData rows rely on.
    unsetenv("XDG_DATA_HOME");
    // Mixed case on purpose: the lower-case and upper-case spellings in the table must still be
    // recognised as this folder.
    setenv("XDG_CACHE_HOME", "/Var/Cache/Me", 1);
    sign_in("member", R"(["settings.manage"])");
    install({testing::local_server("path-srv", "run", "/old/path")});
  }
  // The environment belongs to the whole process, so changes left in place would reach later
  // tests.
  void TearDown() override {
    for (const auto& [var, value] : saved_) {
      if (value) setenv(var.c_str(), value->c_str(), 1);
      else unsetenv(var.c_str());
    }
  }
  std::string home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Paths are compared after folding case, turning backslashes into slashes and dropping repeated
// slashes and "." parts. The system directories are then matched as plain text prefixes, so
// "/binaries" counts as being inside "/bin". "/usr/bin" is reported ahead of the shorter "/usr".
// "/" matches just itself, since "/srv" is accepted elsewhere.
TEST_F(InstallPathTest, Refusals) {
  // The real login name is needed for the own-profile rows. The bare profile folder is refused
  // like a stranger's, while a path below it passes that rule and fails as not absolute on this
  // platform. The absolute check thus comes after the profile check.
  const std::string user = platform::login_name().value();
  const std::pair<std::string, std::string> cases[] = {
      {"\\\\nas\\games", "Install path cannot be a UNC or network path"},
      {"//nas/games", "Install path cannot be a UNC or network path"},
      {"C:\\Games\\..\\Windows", "Install path cannot contain path traversal components"},
      {"/srv/game/..", "Install path cannot contain path traversal components"},
      {"../game", "Install path cannot contain path traversal components"},
      {"/srv/.//..", "Install path cannot contain path traversal components"},
      {home_ + "/.local/share/game", "Install path cannot be inside AppData"},
      {home_ + "/.LOCAL//share/./game", "Install path cannot be inside AppData"},
      {"/var/cache/me/x", "Install path cannot be inside LocalAppData"},
      {"\\VAR\\CACHE\\ME", "Install path cannot be inside LocalAppData"},
      {"C:\\Users\\someone-else\\Servers", "Install path cannot be inside another user's profile directory"},
      {"C:\\Users\\Public\\X", "Install path cannot be inside another user's profile directory"},
      {"C:\\Users\\" + user, "Install path cannot be inside another user's profile directory"},
      {"/home/someone-else/srv", "Install path cannot be inside another user's profile directory"},
      {"/home//someone-else/srv", "Install path cannot be inside another user's profile directory"},
      {"C:\\WINDOWS\\Temp", "Install path cannot be inside system directory: c:/windows"},
      {"c:/windows.old", "Install path cannot be inside system directory: c:/windows"},
      {"C:\\Program Files (x86)\\Steam", "Install path cannot be inside system directory: c:/program files"},
      {"/binaries", "Install path cannot be inside system directory: /bin"},
      {"/usr//bin/x", "Install path cannot be inside system directory: /usr/bin"},
      {"/./etc/game", "Install path cannot be inside system directory: /etc"},
      {"/ETC", "Install path cannot be inside system directory: /etc"},
      {"/var/lib/game", "Install path cannot be inside system directory: /var/lib"},
      {"/usr/local/bin", "Install path cannot be inside system directory: /usr"},
      {"/", "Install path cannot be inside system directory: /"},
      {"D:\\Windows\\X", "Install path must be an absolute path"},
      {"C:\\Users\\" + user + "\\Servers\\X", "Install path must be an absolute path"},
      {"", "Install path must be an absolute path"},
  };
  for (const auto& [path, message] : cases) {
    auto refused = update_server_install_path("path-srv", path);
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error(), message) << path;
  }
  // After all the refusals the registry still holds the old path and nothing has been written to
  // the servers table.
  EXPECT_EQ(server::registry_get("path-srv")->install_path.current(), "/old/path");
  auto guard = db::db_conn();
  EXPECT_EQ(guard->query_value<std::int64_t>("SELECT COUNT(*) FROM servers").value(), 0);
}

// The checks work on a folded form of the path, but what is stored must be the text as sent,
// including capitals and spaces. Two dots inside a name, as in "srv..old", are not a traversal.
// The folders need not exist.
TEST_F(InstallPathTest, AcceptedPathsAreStoredAsSent) {
  const std::string user = platform::login_name().value();
  const std::string cases[] = {
      "/home/" + user + "/srv", "/srv/Game Server", "/opt/srv..old", home_ + "/servers/x"};
  for (const auto& path : cases) {
    ASSERT_TRUE(update_server_install_path("path-srv", path).has_value()) << path;
    // An update has to reach both the live registry and the database row; checking just one would
    // miss a change that is lost at restart or is not yet visible.
    EXPECT_EQ(server::registry_get("path-srv")->install_path.current(), path);
    auto guard = db::db_conn();
    EXPECT_EQ(guard->query_value<std::string>("SELECT install_path FROM servers WHERE id = 'path-srv'").value(), path);
  }
  EXPECT_EQ(update_server_install_path("nope", "/srv").error(), "Unknown server: nope");

  // The list follows the new path at once.
  auto detected = [] { return nlohmann::ordered_json::parse(list_servers()->text)[0]["installDetected"]; };
  // The last path accepted by the loop lies under the temporary home and was not created, so
  // nothing is detected until the path points to the existing directory.
  EXPECT_EQ(detected(), false);
  ASSERT_TRUE(update_server_install_path("path-srv", install_.path().string()).has_value());
  EXPECT_EQ(detected(), true);
}

// SetUp has already signed in a user who holds settings.manage. The refusal can come only from the
// session added here, so it needs its own id and creation time.
TEST_F(InstallPathTest, NeedsSettingsPermission) {
  testing::SessionRow row;
  row.id = "s2";
  row.created_at = 2000;
  row.role = "member";
  row.permissions_json = R"(["server.launch"])";
  testing::insert_session(row);
  EXPECT_EQ(update_server_install_path("path-srv", "/srv").error(), "Permission denied: settings.manage");
}

// The session may launch and stop but not restart. Requests turned away by the permission check,
// the registry lookup or the running check leave no audit row, while a launch that gets past them
// and then fails does.
TEST_F(ServersTest, LaunchAndStopCommands) {
  sign_in("member", R"(["server.launch","server.stop"])");
  // The second server has an empty launch command, so it passes the lookup and fails in the launch
  // itself.
  install({fixture_server("cmd-srv", "--sleep-ms 30000"), testing::local_server("cmd-bad", "", install_.path().string())});

  EXPECT_EQ(run_on_runtime(launch_server("missing")).error(), "Server 'missing' not found");
  EXPECT_EQ(run_on_runtime(restart_server("cmd-srv")).error(), "Permission denied: server.restart (server: cmd-srv)");
  EXPECT_TRUE(testing::audit_rows().empty());

  ASSERT_EQ(run_on_runtime(launch_server("cmd-srv"))->text, "null");
  EXPECT_EQ(server::process_state("cmd-srv"), server::ServerState::Online);
  EXPECT_EQ(run_on_runtime(launch_server("cmd-srv")).error(), "Server 'cmd-srv' is already running");

  // A failed launch is recorded too.
  EXPECT_EQ(run_on_runtime(launch_server("cmd-bad")).error(), "Empty launch command for cmd-bad");

  ASSERT_EQ(run_on_runtime(stop_server("cmd-srv"))->text, "null");
  EXPECT_EQ(server::process_state("cmd-srv"), server::ServerState::Offline);
  // Never launched, not even in the registry: recorded, and null.
  ASSERT_EQ(run_on_runtime(stop_server("ghost"))->text, "null");

  // The second launch of cmd-srv is missing here because it was refused as already running.
  const std::vector<AuditRow> expected = {
      {"u1", "server_launch", "cmd-srv"},
      {"u1", "server_launch", "cmd-bad"},
      {"u1", "server_stop", "cmd-srv"},
      {"u1", "server_stop", "ghost"},
  };
  EXPECT_EQ(testing::audit_rows(), expected);

  // Stopped is not running: it launches again.
  ASSERT_EQ(run_on_runtime(launch_server("cmd-srv"))->text, "null");
  // Ends the process started just above. The audit rows were compared earlier, so these two calls
  // do not disturb the expected list.
  ASSERT_EQ(run_on_runtime(stop_server("cmd-srv"))->text, "null");
}

// Online and Starting block a launch; Stopping, Crashed and Offline allow it. No process backs the
// planted entry, so the outcome depends on the recorded state.
TEST_F(ServersTest, LaunchRefusesOnlyRunningStates) {
  sign_in("admin");
  install({fixture_server("state-srv", "--sleep-ms 30000")});
  const std::pair<server::ServerState, bool> cases[] = {
      {server::ServerState::Online, false},  {server::ServerState::Starting, false},
      {server::ServerState::Stopping, true}, {server::ServerState::Crashed, true},
      {server::ServerState::Offline, true},
  };
  int launches = 0;
  for (const auto& [state, launches_again] : cases) {
    server::process_table().with_lock([&](server::ProcessTable::Map& map) {
      // Overwrites what the previous round left. The pid of 1 is a marker that a newly launched
      // process cannot have.
      map.insert_or_assign("state-srv", server::ProcessEntry{nullptr, 1u, 0, state});
    });
    auto result = run_on_runtime(launch_server("state-srv"));
    if (launches_again) {
      ++launches;
      ASSERT_TRUE(result.has_value()) << server::server_state_wire(state);
      auto info = server::process_info("state-srv");
      EXPECT_EQ(info->state, server::ServerState::Online);
      // A pid other than the planted 1 proves that the entry was replaced by the new process and
      // not just set to Online.
      EXPECT_NE(info->pid, 1u);
      // Stops through the process layer and not through the command, which would add audit rows
      // and upset the count at the end. That count is 3, one for each state that allows a launch.
      ASSERT_TRUE(run_on_runtime(server::stop_process("state-srv")).has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "Server 'state-srv' is already running");
    }
  }
  EXPECT_EQ(testing::audit_rows().size(), static_cast<std::size_t>(launches));
}

// Races two launches of the same server for 20 rounds. One must win and the other must be refused,
// with a single process left running.
TEST_F(ServersTest, TwoConcurrentLaunchesStartOneProcess) {
  sign_in("admin");
  // Passed to the fixture program as an argument, so its processes can be found in the system's
  // list even when the process table does not know them.
  const std::string tag = "claim-round-tag";
  install({fixture_server("pair-srv", tag + " --sleep-ms 30000")});
  for (int round = 0; round < 20; ++round) {
    // Each launch gets its own strand, because two coroutines on one strand could not run at the
    // same moment and the race would be weaker.
    auto first = boost::asio::co_spawn(core::new_strand(), launch_server("pair-srv"), boost::asio::use_future);
    auto second = boost::asio::co_spawn(core::new_strand(), launch_server("pair-srv"), boost::asio::use_future);
    // Waiting with a limit turns a deadlock into a failure after ten seconds; `get` alone would
    // block for good.
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    auto a = first.get();
    auto b = second.get();
    EXPECT_NE(a.has_value(), b.has_value()) << "round " << round;
    // Picks the loser: if the first succeeded, the second, otherwise the first. Should both have
    // succeeded, the picked one holds a value, and the check below keeps `error` from being called
    // on it.
    const auto& refused = a ? b : a;
    if (!refused) {
      EXPECT_EQ(refused.error(), "Server 'pair-srv' is already running");
    }
    // A process that has just been spawned may not show its arguments yet.
    wait_until([&] { return !testing::processes_with_argument(tag).empty(); }, 2s);
    // The wait above ends at the first process found. This pause gives a wrongly started second
    // one time to show up before the count.
    std::this_thread::sleep_for(200ms);
    auto running = testing::processes_with_argument(tag);
    EXPECT_EQ(running.size(), 1u) << "round " << round;
    ASSERT_TRUE(run_on_runtime(server::stop_process("pair-srv")).has_value());
    for (int pid : running) ::kill(pid, SIGKILL);  // an untracked one, had it come to that
  }
  // The refused launches wrote no row.
  EXPECT_EQ(testing::audit_rows().size(), 20u);
}

// A launch claims the server before SteamCMD runs and holds the claim until the launch ends,
// either way. Without it, the long update phase would let a second launch in, because the state
// does not yet say that the server is running.
TEST_F(ServersTest, AClaimCoversTheSteamCmdRunAndEndsWithTheLaunch) {
  sign_in("admin");
  testing::TempDir bin;
  // Puts the scripted steamcmd ahead of any real one on the search path, and has to stay in scope
  // until the launch is done.
  testing::PathPrefix path(bin.path());
  // The appended line tells the test that the script has started and counts its runs. The
  // two-second sleep is the window in which the competing calls must be made.
  testing::write_script(bin / "steamcmd", "echo run >> '" + (bin / "runs").string() + "'\nsleep 2\n");
  auto steam = fixture_server("claim-srv", "--sleep-ms 30000");
  steam.launch.type = server::LaunchType::steam_cmd_managed;
  steam.update.app_id = "740";
  install({steam, testing::local_server("claim-bad", "", install_.path().string())});

  auto launch = boost::asio::co_spawn(core::new_strand(), launch_server("claim-srv"), boost::asio::use_future);
  // Competing calls are made only once the script has started, when the claim is certain to be
  // held.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(bin / "runs"); }, 5s));
  // While SteamCMD runs: the state reads as before, a second launch and a restart's relaunch are refused.
  EXPECT_EQ(server::process_state("claim-srv"), server::ServerState::Unknown);
  EXPECT_EQ(run_on_runtime(launch_server("claim-srv")).error(), "Server 'claim-srv' is already running");
  // The restart has nothing to stop but still waits one 200 ms poll before it relaunches, so it
  // fits well inside the two-second window.
  EXPECT_EQ(run_on_runtime(restart_server("claim-srv")).error(), "Server 'claim-srv' is already running");
  ASSERT_EQ(launch.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(launch.get()->text, "null");
  // A single line means the two refused calls did not start SteamCMD again.
  EXPECT_EQ(testing::read_file(bin / "runs"), "run\n");
  EXPECT_EQ(server::process_state("claim-srv"), server::ServerState::Online);
  ASSERT_TRUE(run_on_runtime(server::stop_process("claim-srv")).has_value());

  // A failed launch gives its claim back: the next attempt fails for its own reason again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(run_on_runtime(launch_server("claim-bad")).error(), "Empty launch command for claim-bad");
  }
  // The refused launch and restart are absent, while both failed launches of claim-bad are
  // recorded.
  const std::vector<AuditRow> expected = {
      {"u1", "server_launch", "claim-srv"},
      {"u1", "server_launch", "claim-bad"},
      {"u1", "server_launch", "claim-bad"},
  };
  EXPECT_EQ(testing::audit_rows(), expected);
}

TEST_F(ServersTest, RestartStopsWaitsAndRelaunches) {
  // Permission comes from the roles on the two servers. "ghost" needs one as well, or its restart
  // would fail on permission before showing the lookup error.
  sign_in("member", std::nullopt, R"({"rst-srv":"admin","ghost":"owner"})");
  install({fixture_server("rst-srv", "--sleep-ms 30000")});

  // Never launched: nothing to stop, one 200 ms poll, then the launch.
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run_on_runtime(restart_server("rst-srv"))->text, "null");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1s);
  // Kept to show below that the second restart really replaced the process; an Online state alone
  // would not prove that.
  auto first_pid = server::find_running("rst-srv");
  EXPECT_EQ(server::process_state("rst-srv"), server::ServerState::Online);

  // Running: the stop ends it, the relaunch gives a new process.
  started = std::chrono::steady_clock::now();
  ASSERT_EQ(run_on_runtime(restart_server("rst-srv"))->text, "null");
  took = std::chrono::steady_clock::now() - started;
  // Taking the 200 ms restart poll from the 450 ms leaves 250 ms for the stop poll.
  EXPECT_GE(took, 450ms);  // one stop poll and one restart poll
  EXPECT_LT(took, 2s);
  EXPECT_EQ(server::process_state("rst-srv"), server::ServerState::Online);
  EXPECT_NE(server::find_running("rst-srv"), first_pid);
  // A finished process keeps its /proc entry until its parent collects it, so this checks that the
  // old one was reaped as well as ended.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(*first_pid)));

  // Not in the registry: the 200 ms wait, then the error, and no row.
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_on_runtime(restart_server("ghost")).error(), "Server 'ghost' not found");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

  // A restart is recorded as one action of its own, without separate stop and launch rows.
  const std::vector<AuditRow> expected = {
      {"u1", "server_restart", "rst-srv"},
      {"u1", "server_restart", "rst-srv"},
  };
  EXPECT_EQ(testing::audit_rows(), expected);
  ASSERT_TRUE(run_on_runtime(server::stop_process("rst-srv")).has_value());
}

// A restart that gives up after 15 seconds must leave no audit row. The fixture's 30-second sleep
// outlasts that wait, so the process cannot end by itself and let the restart succeed.
TEST_F(ServersTest, RestartWritesNoRowWhenTheServerDoesNotStop) {
  sign_in("owner");
  install({fixture_server("slow-srv", "--sleep-ms 30000")});
  ASSERT_EQ(run_on_runtime(launch_server("slow-srv"))->text, "null");
  auto started = std::chrono::steady_clock::now();
  // `run_on_runtime` blocks until the restart is over, so it runs on another thread while this one
  // interferes.
  auto restart = std::async(std::launch::async, [] { return run_on_runtime(restart_server("slow-srv")); });
  // Once the stop has finished, another launch puts a running process in the entry before the first poll.
  ASSERT_TRUE(wait_until([] { return server::process_state("slow-srv") == server::ServerState::Offline; }, 3s));
  // Goes around the launch command, so it writes no audit row. It has to land in the short gap
  // between the end of the stop and the restart's first poll; later, the restart would see the
  // server stopped and go on.
  ASSERT_TRUE(server::spawn_local(*server::registry_get("slow-srv")).has_value());
  auto result = restart.get();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Server did not stop within 15 seconds");
  EXPECT_GE(took, 15s);
  // Two seconds of slack cover the initial stop and the polling on top of the 15-second limit.
  EXPECT_LT(took, 17s);
  const std::vector<AuditRow> expected = {{"u1", "server_launch", "slow-srv"}};
  EXPECT_EQ(testing::audit_rows(), expected);
  // The restart gave up without touching the process put in above, so the test has to end it.
  ASSERT_TRUE(run_on_runtime(server::stop_process("slow-srv")).has_value());
}

}  // namespace
}  // namespace quilm::commands
