/*
 * Checks the HTTP side of the status probes in two layers. The first tests feed JSON text straight
 * to the parsing functions, which turn unusable values into 0 or an empty optional. The later ones
 * run the fetch coroutines against a loopback server and look at what was received, which failures
 * are reported and how long a slow answer is waited for. Tables of cases carry most of the rules,
 * and the failing row is named in the message.
 */
#include "monitor/probe_http.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "monitor/probe_fakes.h"

namespace quilm::monitor {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::HttpAnswer;
using testing::run_on_runtime;

// The whole text must match: one optional plus, then at least one digit. 4294967295 is the largest
// 32-bit value, and one more gives no value instead of wrapping to 0.
TEST(ParseU32Decimal, ReadsAnOptionalPlusAndDigitsOnly) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"48", 48},  {"+48", 48}, {"0", 0}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"48a", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {" 4", std::nullopt},
      {"++4", std::nullopt}, {"007", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u32_decimal(c.text), c.expected) << c.text;
}

// The two fields are judged separately, so a bad one leaves the other usable. The maximum may be a
// non-negative JSON integer or a decimal text such as "+48"; the float 32.0 and the text "48x"
// both give 0.
TEST(TxAdminInfo, ReadsMaxClientsAndServer) {
  struct Case {
    const char* body;
    TxAdminInfo expected;
  };
  const std::vector<Case> cases = {
      {R"({"vars":{"sv_maxClients":"+48"},"server":"FXServer-master v1.0.0.7290 linux"})",
       {48, "FXServer-master v1.0.0.7290 linux"}},
      {R"({"vars":{"sv_maxClients":"48x"}})", {0, std::nullopt}},  // a text is not a number
      {R"({"vars":{"sv_maxClients":64}})", {64, std::nullopt}},
      {R"({"vars":{"sv_maxClients":-3}})", {0, std::nullopt}},
      {R"({"vars":{"sv_maxClients":32.0}})", {0, std::nullopt}},
      {R"({"vars":{"sv_maxClients":true}})", {0, std::nullopt}},
      {R"({"vars":[],"server":7})", {0, std::nullopt}},
      {R"({"server":"v2"})", {0, "v2"}},
      {R"([1,2])", {0, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(txadmin_info(json::parse(c.body)), c.expected) << c.body;
}

// An unusable value does not end the search: with playerCount at -1 the array under players still
// counts, giving 2. A usable playerCount of 12 wins over a players array of one. Arrays count by
// length, also at the top level, while floats, booleans and objects are passed over.
TEST(RestPlayerCount, TakesTheFirstUsableKey) {
  struct Case {
    const char* body;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {R"({"playerCount":-1,"players":["a","b"]})", 2},
      {R"({"count":5.0})", 0},
      {R"(["only"])", 1},
      {R"({"name":"x"})", 0},
      {R"({"playerCount":12,"players":[1]})", 12},
      {R"({"players":"many","online":{"n":1},"count":3})", 3},
      {R"({"player_count":[1,2,3]})", 3},
      {R"({"online":true,"player_count":4})", 4},
      {R"("text")", 0},
      {R"(17)", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(rest_player_count(json::parse(c.body)), c.expected) << c.body;
}

// Stricter than the REST count: a number under players or a top-level array gives 0.
TEST(PalworldPlayerCount, IsTheLengthOfPlayers) {
  EXPECT_EQ(palworld_player_count(json::parse(R"({"players":[{"name":"a"},{"name":"b"}]})")), 2u);
  EXPECT_EQ(palworld_player_count(json::parse(R"({"players":3})")), 0u);
  EXPECT_EQ(palworld_player_count(json::parse(R"([1,2])")), 0u);
}

TEST(TxAdminReads, EachReadFailsOnItsOwn) {
  struct Case {
    const char* name;
    // Empty means that no answer is set up for the path.
    std::optional<HttpAnswer> players;
    std::optional<HttpAnswer> info;
    std::uint32_t expected_players;
    TxAdminInfo expected_info;
  };
  const HttpAnswer info_ok{200, R"({"vars":{"sv_maxClients":"32"},"server":"FXServer v9"})"};
  // The HTTP status plays no part: a 500 with the body [1] still counts one player. The 404 row
  // gives 0 because its HTML body does not parse.
  const std::vector<Case> cases = {
      {"both answer", HttpAnswer{200, R"([{"id":1},{"id":2},{"id":3}])"}, info_ok, 3, {32, "FXServer v9"}},
      {"players 404 not JSON", HttpAnswer{404, "<html>nope</html>", "text/html"}, info_ok, 0, {32, "FXServer v9"}},
      {"status code not looked at", HttpAnswer{500, R"([1])"}, HttpAnswer{503, R"({"server":"s"})"}, 1, {0, "s"}},
      {"players not an array", HttpAnswer{200, R"({"players":[1]})"}, std::nullopt, 0, {}},
      {"info not JSON", HttpAnswer{200, "[]"}, HttpAnswer{200, "{"}, 0, {}},
  };
  for (const auto& c : cases) {
    // A new server for every row, so no answer carries over from the row before.
    FakeHttpServer fake;
    if (c.players) fake.answer("/players.json", *c.players);
    if (c.info) fake.answer("/info.json", *c.info);
    EXPECT_EQ(run_on_runtime(fetch_txadmin_players("127.0.0.1", fake.port())), c.expected_players) << c.name;
    EXPECT_EQ(run_on_runtime(fetch_txadmin_info("127.0.0.1", fake.port())), c.expected_info) << c.name;
  }
}

TEST(PalworldRead, SendsBasicAuthorisationOnlyWithAPassword) {
  struct Case {
    // Empty and absent differ: an empty password still sends the header with "admin:", an absent
    // one sends no header.
    std::optional<std::string> password;
    std::optional<std::string> authorization;
  };
  const std::vector<Case> cases = {
      {"s3cret", "Basic YWRtaW46czNjcmV0"},  // admin:s3cret
      {"", "Basic YWRtaW46"},                // admin:
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeHttpServer fake;
    fake.answer("/v1/api/players", {200, R"({"players":[{"name":"a"},{"name":"b"}]})"});
    // The count is 2 in every row, since the fake answers whatever header it gets; the header is
    // checked from the recorded request.
    EXPECT_EQ(run_on_runtime(fetch_palworld_players("127.0.0.1", fake.port(), c.password)), 2u);
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/api/players");
    EXPECT_EQ(seen[0].authorization, c.authorization);
  }
}

TEST(RestCountRead, JoinsBaseAndPathAndFailsOnTransportOrJson) {
  FakeHttpServer fake;
  fake.answer("/api/players", {200, R"({"online":4})"});
  fake.answer("/bad", {200, "not json", "text/plain"});
  // The base ends at the port without a slash, so the path has to bring its own.
  const std::string base = "http://127.0.0.1:" + std::to_string(fake.port());

  EXPECT_EQ(run_on_runtime(fetch_rest_player_count(base, "/api/players")), 4u);
  EXPECT_FALSE(run_on_runtime(fetch_rest_player_count(base, "/bad")));
  // A path without a leading "/" is appended right after the port: here it becomes part of it.
  auto joined = run_on_runtime(fetch_rest_player_count(base, "api/players"));
  EXPECT_FALSE(joined);
  // One request for /api/players and one for /bad; the wrongly joined address never reached the
  // server.
  EXPECT_EQ(fake.requests().size(), 2u);

  std::uint16_t closed = 0;
  {
    // Taking a port and destroying its server leaves a number on which nothing listens. The scope
    // must close before the fetch, or the connection would be accepted.
    FakeHttpServer gone;
    closed = gone.port();
  }
  auto refused = run_on_runtime(fetch_rest_player_count("http://127.0.0.1:" + std::to_string(closed), "/api/players"));
  // Must stop the test on failure, because the next line reads error(), which exists only without
  // a value.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("error sending request"), std::string::npos) << refused.error();
}

TEST(MetricsClient, GivesUpAfterFiveSeconds) {
  FakeHttpServer fake;
  fake.answer("/api/players", {200, R"({"count":1})", "application/json", std::chrono::milliseconds(7000)});
  auto start = std::chrono::steady_clock::now();
  auto got = run_on_runtime(
      fetch_rest_player_count("http://127.0.0.1:" + std::to_string(fake.port()), "/api/players"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(got);
  // The lower bound leaves 100 ms for timer inaccuracy; the upper one stays under the 7 s answer,
  // so the failure has to come from the client's own limit.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(6900));  // the fake answers at 7 s
  // Two calls must return the same object: the client is shared, not built anew per call.
  EXPECT_EQ(&metrics_http_client(), &metrics_http_client());
}

}  // namespace
}  // namespace quilm::monitor
