// The shared fake panel itself: what it records and how its scripted replies behave.
#include "support/fake_panel.h"

#include <gtest/gtest.h>

#include "base/http.h"
#include "support/http_exchange.h"
#include "support/https_server.h"

namespace quilm::testing {
namespace {

using namespace std::chrono_literals;

using Outcome = HttpOutcome;

// Builds a new client on each call. The limit keeps a test from hanging when the panel never
// answers; the stall tests pass a shorter one so that they end soon.
base::http::Client client(std::chrono::milliseconds limit = 2s) {
  base::http::ClientOptions options;
  options.timeout = limit;
  return *base::http::Client::build(std::move(options));
}

// The target mixes an escaped space, a plus sign, an escaped ampersand and a key with no value, so
// any decoding or rebuilding of the path or query would show.
TEST(FakePanel, RecordsRequestsAsSent) {
  FakePanel panel;
  const auto request = client()
                           .post(panel.url("/api/launcher/news%20x?server=a+b%26c&x"))
                           .header("X-Probe", "1")
                           .json(R"({"a":1})");
  EXPECT_EQ(exchange(request).status, 404);  // unscripted
  // The outcome is dropped because only the recorded request matters here. The doubled slash must
  // survive both the client and the panel.
  exchange(client().get(panel.url("//api/launcher/status")));

  const auto seen = panel.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/launcher/news%20x");
  EXPECT_EQ(seen[0].query, "server=a+b%26c&x");
  EXPECT_EQ(seen[0].target(), "/api/launcher/news%20x?server=a+b%26c&x");
  // Sent as X-Probe and asked for in lower case: header lookup ignores letter case.
  EXPECT_EQ(seen[0].header("x-probe"), "1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // A header that was not sent reads as nullopt, which keeps it apart from one sent empty.
  EXPECT_EQ(seen[0].header("REMOTE_ADDR"), std::nullopt);
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[1].path, "//api/launcher/status");
  // Likewise nullopt, not an empty string, when the target has no question mark.
  EXPECT_EQ(seen[1].query, std::nullopt);
  EXPECT_EQ(panel.count("GET", "//api/launcher/status"), 1u);
}

TEST(FakePanel, ScriptedRepliesInTurnThenTheLastAgain) {
  FakePanel panel;
  panel.script("GET", "/s", {PanelReply::json(500, "first"), PanelReply::text(200, "second")});
  // Replies are kept by method as well as path, so this one neither replaces nor uses up the GET
  // script on the same path.
  panel.reply("POST", "/s", PanelReply::json(201, "posted"));
  std::vector<std::pair<int, std::string>> got;
  // Three rounds against two scripted replies: 500, then 200, then the same 200 again.
  for (int i = 0; i < 3; ++i) {
    const Outcome out = exchange(client().get(panel.url("/s")));
    got.emplace_back(out.status, out.body);
  }
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{500, "first"}, {200, "second"}, {200, "second"}}));
  EXPECT_EQ(exchange(client().post(panel.url("/s"))).body, "posted");
}

TEST(FakePanel, StallsAndCloses) {
  FakePanel panel;
  panel.reply("GET", "/stall", PanelReply::stall());
  panel.reply("GET", "/stall-body", PanelReply::stall_body(200, "[1,"));
  panel.reply("GET", "/close", PanelReply::close());

  // No response arrives within 300 ms, so the failure belongs to sending the request and its text
  // carries the URL.
  const Outcome stalled = exchange(client(300ms).get(panel.url("/stall")));
  EXPECT_EQ(stalled.error, "error sending request for url (" + panel.url("/stall") + ")");
  EXPECT_TRUE(stalled.timeout);

  // Here the response has begun before the stall, so the time limit strikes while the body is read
  // and the error text is a different one, without the URL.
  const Outcome half = exchange(client(300ms).get(panel.url("/stall-body")));
  EXPECT_EQ(half.error, "request or response body error");
  EXPECT_TRUE(half.timeout);

  const Outcome closed = exchange(client().get(panel.url("/close")));
  EXPECT_EQ(closed.error, "error sending request for url (" + panel.url("/close") + ")");
  // A dropped connection must not pass for a timeout, although its error text has the same form as
  // that of the first stall.
  EXPECT_FALSE(closed.timeout);
  // Failed exchanges are recorded too, and exactly three entries also show that none of them was
  // sent twice.
  EXPECT_EQ(panel.requests().size(), 3u);
}

TEST(FakePanel, HttpsUnderATestName) {
  // The client gets no extra options in this test, so name lookup and certificate trust for the
  // test name have to be in place outside it.
  auto panel = FakePanel::https("panel.example.test");
  panel->reply("GET", "/x", PanelReply::json(200, "{}"));
  EXPECT_EQ(panel->url("/x"), "https://panel.example.test:" + std::to_string(panel->port()) + "/x");
  const Outcome out = exchange(client().get(panel->url("/x")));
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.body, "{}");

  auto closed = FakePanel::https("closing.example.test");
  closed->reply("GET", "/close", PanelReply::close());
  EXPECT_EQ(exchange(client().get(closed->url("/close"))).error,
            "error sending request for url (" + closed->url("/close") + ")");
}

}  // namespace
}  // namespace quilm::testing
