/*
 * Runs the REST console client against a loopback HTTP fake and compares what it returns and what
 * it sent. Each case starts its own fake on a free port and blocks on the client's coroutine
 * through run_task. Statuses from 200 to 299 yield the body, others an error text that includes
 * it; transport errors name the URL.
 */
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote/console_clients.h"
#include "remote/fake_consoles.h"
#include "remote/run_task.h"

namespace quilm::remote {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::run_task;

TEST(RestConsoleClient, StatusAndBodyTable) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    ConsoleResult expected;
  };
  // 299 is the upper edge of success, and 599 has no standard reason phrase, so a placeholder
  // stands in its place. The Latin-1 byte E9 comes back as UTF-8 C3 A9, following the charset in
  // the content type. A JSON body is returned as text, unparsed.
  const Case cases[] = {
      {200, "pong", "text/plain", "pong"s},
      {204, "", "text/plain", ""s},
      {299, "edge", "text/plain", "edge"s},
      {401, "denied", "text/plain", std::unexpected("REST RCON returned HTTP 401 Unauthorized: denied"s)},
      {503, "down", "text/plain", std::unexpected("REST RCON returned HTTP 503 Service Unavailable: down"s)},
      {599, "odd", "text/plain", std::unexpected("REST RCON returned HTTP 599 <unknown status code>: odd"s)},
      {200, "caf\xE9", "text/plain; charset=iso-8859-1", "caf\xC3\xA9"s},
      {200, "{\"ok\":true}", "application/json", "{\"ok\":true}"s},
  };
  for (const auto& c : cases) {
    testing::RestOptions options;
    options.status = c.status;
    // Capturing the case by reference is enough, since the fake is destroyed at the end of each
    // pass while the table lives on.
    options.body = [&c](const testing::RestRequest&) { return c.body; };
    options.content_type = c.content_type;
    testing::FakeRestConsole fake(options);
    EXPECT_EQ(run_task(rest_console_command({"127.0.0.1", fake.port()}, "tok", "status")), c.expected) << c.status;
  }
}

TEST(RestConsoleClient, PostsTheCommandAsJsonWithOptionalBearer) {
  // Password given, then the Authorization header expected; without a password the header must be
  // absent, not empty.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"tok en", "Bearer tok en"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [password, authorization] : cases) {
    testing::FakeRestConsole fake;
    ASSERT_TRUE(run_task(rest_console_command({"127.0.0.1", fake.port()}, password, "say \"hi\" \xC3\xA9")));
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/");
    EXPECT_EQ(requests[0].content_type, "application/json");
    // Compared as parsed JSON, so spacing and the choice of escapes for the quotes and the é don't
    // matter.
    EXPECT_EQ(nlohmann::json::parse(requests[0].body), (nlohmann::json{{"command", "say \"hi\" \xC3\xA9"}}));
    EXPECT_EQ(requests[0].authorization, authorization);
  }
}

TEST(RestConsoleClient, TransportFailures) {
  const std::uint16_t port = testing::closed_port();
  const auto refused = run_task(rest_console_command({"127.0.0.1", port}, std::nullopt, "x"));
  EXPECT_EQ(refused, std::unexpected("error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/)"));

  testing::RestOptions slow;
  // Longer than the client waits, so its own time limit ends the request, and well below the 30
  // seconds at which run_task gives up.
  slow.delay = 12s;
  testing::FakeRestConsole fake(slow);
  const auto start = std::chrono::steady_clock::now();
  const auto timed_out = run_task(rest_console_command({"127.0.0.1", fake.port()}, std::nullopt, "x"));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().find("http://127.0.0.1:" + std::to_string(fake.port()) + "/") != std::string::npos)
      << timed_out.error();
  // The bounds bracket a limit of about 5 seconds: slightly less is allowed for timer slack, and 8
  // seconds still lies clearly before the fake's answer at 12.
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 8s);
}

}  // namespace
}  // namespace quilm::remote
