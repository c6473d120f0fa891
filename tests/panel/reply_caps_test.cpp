// Panel replies are read up to their cap and no further: a panel that sends an endless body, or one
// longer than the cap, ends each command with the text its reading failure gives.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/reply_caps.h"
#include "panel/panel_calls.h"
#include "panel/problem_report.h"
#include "panel/server_sync.h"
#include "panel/session_fixture.h"
#include "panel/session_store.h"
#include "panel/sign_in.h"
#include "support/fake_panel.h"
#include "support/https_server.h"
#include "support/scoped_env.h"

namespace quilm::panel {
namespace {

namespace http = base::http;
using testing::FakePanel;
using testing::PanelReply;

// Turns the result of any command into one string that the case table can compare. Errors stay as
// they are and successes get "ok " in front, so a sync of no servers reads "ok 0". The last branch
// takes numeric results only, since it calls std::to_string.
template <typename T>
std::string outcome(const std::expected<T, std::string>& result) {
  if (!result) return result.error();
  if constexpr (std::is_same_v<T, std::string>) {
    return "ok " + *result;
  } else if constexpr (std::is_same_v<T, SignedIn>) {
    return "ok " + result->user.username;
  } else {
    return "ok " + std::to_string(*result);
  }
}

class PanelReplyCapsTest : public testing::SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    // This sign-in has to finish here, because the sign-in cases later replace the reply on the
    // same path with an endless one.
    panel_.reply("POST", "/api/launcher/auth", PanelReply::json(200, R"({"id":7,"username":"ann","access_token":"tok"})"));
    ASSERT_EQ(outcome(testing::block_on(login({"ann", "pw", std::nullopt}))), "ok ann");
    ASSERT_EQ(session_access_token(), "tok");
  }

  // The division is integral, so the text shows whole MiB. `path` includes the query where the
  // command sends one, as with "?server=".
  std::string too_large(std::uint64_t cap, std::string_view path) const {
    return fmt::format("response body too large (over {} MiB) for url ({})", cap / http::kMiB, panel_.url(path));
  }

  // Has to stay above url_, whose initializer asks it for its address; members are built in
  // declaration order and destroyed in reverse, so the variable is restored before the fake goes
  // away.
  FakePanel panel_;
  testing::ScopedEnv url_{"VELMORACP_URL", panel_.url()};
};

TEST_F(PanelReplyCapsTest, EachCommandStopsAtItsCap) {
  // Two brackets and cap - 2 spaces make exactly kPanelListCap bytes that still parse as an empty
  // list. This marks the edge: the cap itself is accepted, one byte more is not.
  const std::string list_at_cap = "[" + std::string(http::kPanelListCap - 2, ' ') + "]";
  const std::string parse = "Failed to parse VelmoraCP server list: ";
  const ProblemReport report{"Crash", "The launcher closes when I open it.", "high", {}, {}, {}};
  const struct {
    const char* name;
    const char* method;
    const char* path;
    PanelReply reply;
    std::function<std::string()> run;
    std::string expected;
  } cases[] = {
      {"server list without end", "GET", "/api/launcher/servers", PanelReply::endless(200, "[ "),
       [] { return outcome(testing::block_on(sync_servers())); },
       parse + too_large(http::kPanelListCap, "/api/launcher/servers")},
      {"server list one byte over", "GET", "/api/launcher/servers", PanelReply::sized(200, " ", http::kPanelListCap + 1),
       [] { return outcome(testing::block_on(sync_servers())); },
       parse + too_large(http::kPanelListCap, "/api/launcher/servers")},
      {"server list at the cap", "GET", "/api/launcher/servers", PanelReply::json(200, list_at_cap),
       [] { return outcome(testing::block_on(sync_servers())); }, "ok 0"},
      {"news without end", "GET", "/api/launcher/news", PanelReply::endless(200, "[ "),
       [] { return outcome(testing::block_on(fetch_launcher_news(""))); },
       too_large(http::kPanelListCap, "/api/launcher/news?server=")},
      {"changelog one byte over", "GET", "/api/launcher/changelog", PanelReply::sized(404, " ", http::kPanelListCap + 1),
       [] { return outcome(testing::block_on(fetch_launcher_changelog(""))); },
       too_large(http::kPanelListCap, "/api/launcher/changelog?server=")},
      {"sign-in without end", "POST", "/api/launcher/auth", PanelReply::endless(200, "{ "),
       [] { return outcome(testing::block_on(login({"bob", "pw", std::nullopt}))); }, "Invalid username or password"},
      {"sign-in refusal without end", "POST", "/api/launcher/auth", PanelReply::endless(403, "{ "),
       [] { return outcome(testing::block_on(login({"bob", "pw", std::nullopt}))); }, "Account suspended."},
      {"problem report without end", "POST", "/api/launcher/bug-report", PanelReply::endless(201, "{ "),
       [&] { return outcome(testing::block_on(submit_problem_report(report))); }, R"(ok {"status":"received"})"},
      {"problem report refusal over the cap", "POST", "/api/launcher/bug-report",
       PanelReply::sized(422, " ", http::kPanelReplyCap + 1),
       [&] { return outcome(testing::block_on(submit_problem_report(report))); }, "Invalid input (422)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes are set without a query, so the news and changelog replies also match requests that
    // carry "?server=".
    panel_.reply(c.method, c.path, c.reply);
    EXPECT_EQ(c.run(), c.expected);
  }
}

}  // namespace
}  // namespace quilm::panel
