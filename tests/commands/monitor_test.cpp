/*
 * Runs the metrics, server-status and player-list commands and compares their answers, mostly as
 * whole text. The status answers rest on state that the test plants beforehand: two real child
 * processes, process-table entries that carry their pids, and a mark in the update cache. The
 * player-list test installs its own registry and a loopback query server, whose request log shows
 * whether a probe went out. Signing in has to come first, since without a session the answer is
 * "Not authenticated".
 */
#include "commands/monitor.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "monitor/loop_fixture.h"
#include "monitor/probe_fleet.h"
#include "panel/gates_fixture.h"
#include "platform/process.h"
#include "support/command_answer.h"
#include "updater/update_cache.h"
#include "support/test_registry.h"

namespace quilm::commands {
namespace {

using server::MonitorType;
using testing::Answer;
using testing::FakeA2sServer;
using testing::probe_config;
using testing::run_on_runtime;
using testing::text_of;

// The answer with its clock-dependent lastChecked replaced by T.
std::string without_time(const std::string& json) {
  // The T goes in without quotes, so the result is no longer valid JSON and serves only for
  // comparing text.
  return std::regex_replace(json, std::regex(R"("lastChecked":[0-9]+)"), R"("lastChecked":T)");
}

// The id is pasted in as given, so the caller must already have escaped it for JSON. The two
// figures are strings because their spelling counts: "0.0" for the processor, "0" for memory.
// updateAvailable stays false even for cmd-exited, whose update-cache entry is set to true.
std::string status_json(const std::string& escaped_id, const std::string& state, const std::string& cpu,
                        const std::string& ram) {
  return R"({"id":")" + escaped_id + R"(","state":")" + state +
         R"(","playerCount":0,"maxPlayers":0,"uptimeSecs":null,"cpuPercent":)" + cpu + R"(,"ramMb":)" + ram +
         R"(,"version":null,"lastChecked":T,"accentColor":null,"updateAvailable":false})";
}

class MonitorCommandsTest : public testing::DatabaseTest {};

TEST_F(MonitorCommandsTest, SignInFirst) {
  EXPECT_EQ(text_of(get_metrics()), Answer(std::unexpect, "Not authenticated"));
  EXPECT_EQ(text_of(get_server_status("x")), Answer(std::unexpect, "Not authenticated"));
}

TEST_F(MonitorCommandsTest, MetricsOfAFreshSample) {
  sign_in("member");
  auto answer = text_of(get_metrics());
  ASSERT_TRUE(answer) << answer.error();
  // The match covers the whole answer, so an added, missing or reordered member fails. Only
  // ramTotalMb must start with a non-zero digit; the other figures may be 0.
  const std::regex shape(
      R"(\{"cpuPercent":[0-9.e+-]+,"ramUsedMb":[0-9]+,"ramTotalMb":[1-9][0-9]*,"diskUsedGb":[0-9.e+-]+,)"
      R"("diskTotalGb":[0-9.e+-]+,"timestamp":[0-9]+\})");
  EXPECT_TRUE(std::regex_match(*answer, shape)) << *answer;
}

TEST_F(MonitorCommandsTest, StatusFromTheProcessTableWithoutProbing) {
  sign_in("member");
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  // With exec the shell becomes the sleep, so the recorded pid is the sleeping process itself and
  // the kill at the end reaches it.
  options.args = {"-c", "exec sleep 30"};
  options.pipe_output = false;
  auto running = platform::spawn(options);
  ASSERT_TRUE(running);
  options.args = {"-c", "exit 3"};
  auto exited = platform::spawn(options);
  ASSERT_TRUE(exited);
  // The child must have exited before its status is asked for, or the case would depend on timing.
  // An empty inner value means it is still running.
  ASSERT_TRUE(testing::eventually([&] {
    auto r = exited->try_wait();
    return r && r->has_value();
  }));

  testing::set_process_entry("cmd-running", static_cast<std::uint32_t>(running->pid()), server::ServerState::Online,
                             1);
  testing::set_process_entry("cmd-exited", static_cast<std::uint32_t>(exited->pid()), server::ServerState::Crashed, 1);
  testing::set_process_entry("cmd-stopped", std::nullopt, server::ServerState::Offline);
  updater::update_cache().set("cmd-exited", true);

  struct Case {
    std::string id;
    std::string expected;
  };
  // The last two ids have no table entry and so come out as "unknown". The id we"ird\id must
  // return as we\"ird\\id.
  const Case cases[] = {
      {"cmd-exited", status_json("cmd-exited", "crashed", "0.0", "0")},
      {"cmd-stopped", status_json("cmd-stopped", "offline", "0.0", "0")},
      {"never-launched", status_json("never-launched", "unknown", "0.0", "0")},
      {"we\"ird\\id", status_json("we\\\"ird\\\\id", "unknown", "0.0", "0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto answer = text_of(get_server_status(c.id));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(without_time(*answer), c.expected);
  }

  // A running process gives its figures: a sleeping shell uses next to no processor time.
  auto answer = text_of(get_server_status("cmd-running"));
  ASSERT_TRUE(answer);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*answer, m,
                               std::regex(R"(\{"id":"cmd-running","state":"online",.*"uptimeSecs":null,)"
                                          R"("cpuPercent":([0-9.e+-]+),"ramMb":([0-9]+),.*)")))
      << *answer;
  EXPECT_LT(std::stod(m[1]), 5.0);
  EXPECT_LT(std::stoul(m[2]), 64u);
  ASSERT_TRUE(running->kill());
}

class PlayerListTest : public testing::DatabaseTest {};

TEST_F(PlayerListTest, AnswersAnEmptyListForEveryServer) {
  FakeA2sServer a2s;
  auto source = probe_config("gmod", MonitorType::source_query);
  source.remote.host = "127.0.0.1";
  source.monitor.query_port = a2s.port();
  auto fivem = probe_config("fivem", MonitorType::txadmin_api);
  server::RegistryMap map;
  map.emplace("gmod", source);
  map.emplace("fivem", fivem);
  testing::install_registry(std::move(map));

  auto answer = [](std::string id) { return run_on_runtime(commands::get_player_list(std::move(id))); };
  auto signed_out = answer("gmod");
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Not authenticated");
  // The session check comes before the probe: the refused call left the query server untouched.
  EXPECT_TRUE(a2s.requests().empty());

  sign_in("member");
  auto missing = answer("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Server not found: nope");
  for (const char* id : {"gmod", "fivem"}) {
    auto rows = answer(id);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->text, "[]");
  }
  // The source-query server got its one A2S_INFO query, whose counts nothing reads.
  EXPECT_EQ(a2s.requests().size(), 1u);
}

}  // namespace
}  // namespace quilm::commands
