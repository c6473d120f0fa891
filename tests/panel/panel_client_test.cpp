/*
 * Checks how requests to the panel are built and sent: the URL text, the method, headers, client
 * and time limit of each request kind, and the redirects a client will follow. Requests go through
 * panel_request and exchange to fake panels, and the tests then read back what each fake recorded.
 * The redirect tests compare the outcome the caller sees with what did or did not arrive at the
 * target. Fakes keep their records between sends, so the loops clear them before each case.
 */
#include "panel/panel_client.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "panel/panel_url.h"
#include "support/fake_panel.h"
#include "support/http_exchange.h"
#include "support/https_server.h"
#include "support/scoped_env.h"

namespace quilm::panel {
namespace {

using testing::FakePanel;
using testing::PanelReply;

using testing::exchange;
using Outcome = testing::HttpOutcome;

// The URL is plain concatenation: a trailing slash on the base gives a double slash, a leading
// space stays, and an empty base leaves a bare path. The join id is inserted as given, so the
// caller has to percent-encode it first.
TEST(PanelRequestUrl, BaseAndPathConcatenated) {
  EXPECT_EQ(panel_request_url("https://p.example", PanelRequest::sign_in), "https://p.example/api/launcher/auth");
  EXPECT_EQ(panel_request_url("https://p.example/", PanelRequest::server_list),
            "https://p.example//api/launcher/servers");
  EXPECT_EQ(panel_request_url(" http://localhost:8/x", PanelRequest::bug_report),
            " http://localhost:8/x/api/launcher/bug-report");
  EXPECT_EQ(panel_request_url("https://p.example", PanelRequest::join, "a%20b%2Fc"),
            "https://p.example/api/launcher/servers/a%20b%2Fc/join");
  EXPECT_EQ(panel_request_url("", PanelRequest::news), "/api/launcher/news");
}

// Each request goes out with the method, Accept and Authorization of the request table and nothing of
// the program's own (no User-Agent).
TEST(PanelRequestHeaders, AsTheRequestTableSays) {
  FakePanel panel;
  // panel_base_url reads this variable, so it has to point at the fake before the call.
  testing::ScopedEnv env("VELMORACP_URL", panel.url());
  const auto base = panel_base_url();
  ASSERT_EQ(base, panel.url());
  struct Case {
    PanelRequest request;
    std::optional<std::string_view> token;
    const char* method;
    const char* path;
    bool accept;
  };
  const Case cases[] = {
      {PanelRequest::sign_in, std::nullopt, "POST", "/api/launcher/auth", true},
      {PanelRequest::sign_out, "tok-1", "POST", "/api/launcher/logout", true},
      {PanelRequest::server_list, "tok-2", "GET", "/api/launcher/servers", false},
      {PanelRequest::server_list, std::nullopt, "GET", "/api/launcher/servers", false},
      {PanelRequest::join, "tok-3", "POST", "/api/launcher/servers/alpha/join", true},
      {PanelRequest::news, std::nullopt, "GET", "/api/launcher/news", false},
      {PanelRequest::changelog, std::nullopt, "GET", "/api/launcher/changelog", false},
      {PanelRequest::bug_report, "tok-4", "POST", "/api/launcher/bug-report", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    panel.clear_requests();
    const auto& spec = panel_request_spec(c.request);
    // A command client is built for every kind but used only where the table's shared_client is
    // false. In that case `client` refers into `own`, which therefore has to live until the
    // exchange is over.
    auto own = build_command_client(c.request);
    ASSERT_TRUE(own);
    const base::http::Client& client = spec.shared_client ? panel_http_client() : *own;
    // "alpha" is passed for every kind, but only join puts it in its path; the expected paths of
    // the others show that they ignore it.
    const auto request = panel_request(client, c.request, panel_request_url(*base, c.request, "alpha"), c.token);
    // No reply was set on this fake, so it answers 404. The status only proves that the request
    // arrived.
    EXPECT_EQ(exchange(request).status, 404);

    const auto seen = panel.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].path, c.path);
    if (c.accept) EXPECT_EQ(seen[0].header("Accept"), "application/json");
    else EXPECT_NE(seen[0].header("Accept"), "application/json");  // the HTTP layer's own default
    // Comparing optionals keeps a missing header apart from an empty one: without a token there
    // must be no Authorization at all, not a bare "Bearer ".
    EXPECT_EQ(seen[0].header("Authorization"),
              c.token ? std::optional<std::string>("Bearer " + std::string(*c.token)) : std::nullopt);
    EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
  }
}

// The shared client serves kinds with limits of 4, 5 and 8 seconds, so it carries no timeout of
// its own and the limit comes from the request's table entry. A command client serves one kind and
// can hold the limit itself, such as 15 seconds for bug_report.
TEST(PanelRequestSpecs, ClientsAndTimeLimits) {
  using std::chrono::seconds;
  const std::pair<PanelRequest, std::pair<bool, seconds>> cases[] = {
      {PanelRequest::sign_in, {false, seconds(5)}},     {PanelRequest::sign_out, {false, seconds(5)}},
      {PanelRequest::server_list, {true, seconds(8)}},  {PanelRequest::join, {true, seconds(5)}},
      {PanelRequest::news, {true, seconds(4)}},         {PanelRequest::changelog, {true, seconds(4)}},
      {PanelRequest::bug_report, {false, seconds(15)}},
  };
  for (const auto& [request, expected] : cases) {
    EXPECT_EQ(panel_request_spec(request).shared_client, expected.first);
    EXPECT_EQ(panel_request_spec(request).time_limit, expected.second);
  }
  EXPECT_EQ(build_command_client(PanelRequest::bug_report)->options().timeout, seconds(15));
  EXPECT_EQ(panel_http_client().options().timeout, std::nullopt);
  EXPECT_EQ(panel_http_client().options().user_agent, std::nullopt);
}

TEST(PanelHttpClient, ConcurrentFirstUseGetsOneClient) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own slot and no lock is needed.
  // The set below shrinks the eight pointers to one only if they are all equal.
  std::vector<const base::http::Client*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &panel_http_client(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const base::http::Client*>(seen.begin(), seen.end()).size(), 1u);
}

// ---- redirects ----

class PanelRedirects : public ::testing::Test {
 protected:
  // The sink also answers for localhost.evil.example, so a redirect followed there by mistake
  // would be recorded instead of failing at the name lookup.
  void SetUp() override {
    sink_.route("localhost.evil.example");
    sink_.reply("POST", "/landing", PanelReply::json(200, "{}"));
    other_->reply("POST", "/landing", PanelReply::json(200, "{}"));
    secure_->reply("POST", "/landing", PanelReply::json(200, "{}"));
  }

  // A problem report with a bearer token to `source`'s "/report", which answers 307 to `target`.
  Outcome report_through(FakePanel& source, const std::string& target, const base::http::Client& client) {
    // Set again on every call, so one source can redirect to a different target in each case.
    source.reply("POST", "/report", PanelReply::redirect(307, target));
    const auto request =
        panel_request(client, PanelRequest::bug_report, source.url("/report"), "tok").json(R"({"title":"secret"})");
    return exchange(request);
  }

  std::unique_ptr<FakePanel> secure_ = FakePanel::https("panel.example.test");
  std::unique_ptr<FakePanel> other_ = FakePanel::https("other.example.test");
  FakePanel plain_;
  FakePanel sink_;  // plain http
};

TEST_F(PanelRedirects, OnlyTargetsOfTheBaseUrlRuleAndNoDowngrade) {
  const std::string sink_port = std::to_string(sink_.port());
  struct Case {
    const char* name;
    FakePanel* source;
    std::string target;
    FakePanel* reached;  // the fake behind the target
    bool followed;
  };
  const Case cases[] = {
      {"https to https on another host", secure_.get(), other_->url("/landing"), other_.get(), true},
      {"https to https on the same host", secure_.get(), secure_->url("/landing"), secure_.get(), true},
      {"https to http on 127.0.0.1", secure_.get(), "http://127.0.0.1:" + sink_port + "/landing", &sink_, false},
      {"https to http on localhost", secure_.get(), "http://localhost:" + sink_port + "/landing", &sink_, false},
      {"http to http on localhost", &plain_, "http://localhost:" + sink_port + "/landing", &sink_, true},
      {"http to https", &plain_, other_->url("/landing"), other_.get(), true},
      {"http to 127.0.0.2", &plain_, "http://127.0.0.2:" + sink_port + "/landing", &sink_, false},
      {"http to localhost.evil.example", &plain_, "http://localhost.evil.example:" + sink_port + "/landing", &sink_,
       false},
      {"http to ftp", &plain_, "ftp://127.0.0.1:" + sink_port + "/landing", &sink_, false},
  };
  auto command_client = build_command_client(PanelRequest::bug_report);
  ASSERT_TRUE(command_client);
  for (const base::http::Client* client : {&panel_http_client(), static_cast<const base::http::Client*>(&*command_client)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.reached->clear_requests();
      const Outcome out = report_through(*c.source, c.target, *client);
      std::vector<testing::PanelRequestRecord> landed;
      // In the same-host case the source is also the target, so its record holds the first
      // "/report" request too; only "/landing" counts as followed.
      for (auto& request : c.reached->requests()) {
        if (request.path == "/landing") landed.push_back(std::move(request));
      }
      if (c.followed) {
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.status, 200);
        ASSERT_EQ(landed.size(), 1u);
        EXPECT_EQ(landed[0].body, R"({"title":"secret"})");  // a 307 sends the body again
      } else {
        // The error names the URL that sent the redirect, not the refused target.
        EXPECT_EQ(out.error, "error following redirect for url (" + c.source->url("/report") + ")");
        EXPECT_TRUE(landed.empty());  // neither the body nor the Authorization header went there
      }
    }
  }
}

TEST_F(PanelRedirects, TenHopsAreFollowedAndAnEleventhIsRefused) {
  for (int hops : {10, 11}) {
    SCOPED_TRACE(hops);
    // With 10 hops, /hop/0 to /hop/9 redirect and /hop/10 answers. The second round replaces that
    // answer with a redirect to /hop/11, which would be the eleventh, so the error names /hop/10.
    for (int at = 0; at < hops; ++at) {
      plain_.reply("GET", "/hop/" + std::to_string(at), PanelReply::redirect(302, "/hop/" + std::to_string(at + 1)));
    }
    plain_.reply("GET", "/hop/" + std::to_string(hops), PanelReply::json(200, "[]"));
    const Outcome out = exchange(panel_http_client().get(plain_.url("/hop/0")));
    if (hops == 10) {
      EXPECT_EQ(out.status, 200);
      EXPECT_EQ(out.body, "[]");
    } else {
      EXPECT_EQ(out.error, "error following redirect for url (" + plain_.url("/hop/10") + ")");
    }
  }
}

}  // namespace
}  // namespace quilm::panel
