// Join, news, changelog and problem reports against the loopback fake panel, signed in through `login`
// with the panel token sealed in the Secret Service.
#include "commands/panel.h"

#include <chrono>

#include <gtest/gtest.h>

#include "panel/gates_fixture.h"
#include "panel/keyring_session.h"
#include "server/registry.h"
#include "support/command_answer.h"
#include "support/test_registry.h"
#include "support/test_db.h"

namespace quilm::commands {
namespace {

using testing::Answer;
using testing::err;
using testing::ok;
using testing::PanelReply;
using testing::text_of;

constexpr std::string_view kJoinPath = "/api/launcher/servers/alpha/join";
constexpr std::string_view kReportPath = "/api/launcher/bug-report";

// Replaces the whole registry with servers that have nothing but an id set; the other settings
// keep their defaults.
void install_servers(std::initializer_list<const char*> ids) {
  server::RegistryMap map;
  for (const char* id : ids) {
    server::ServerConfig config;
    config.id = id;
    map.emplace(config.id, std::move(config));
  }
  testing::install_registry(std::move(map));
}

// A port nothing listens on.
std::string refusing_url() {
  // The fake panel is destroyed on return, which closes its port, while the URL lives on in the
  // returned string.
  testing::FakePanel gone;
  return gone.url();
}

// Measures with the steady clock, so a change of the system time during a wait cannot distort the
// result. The cast drops fractions of a millisecond.
template <typename F>
std::chrono::milliseconds time_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Runs the join, news and changelog calls to completion and turns each result into a comparable
// text answer. The registry holds one plain id and three that would change the meaning of a URL if
// they were inserted unescaped. TearDown leaves an empty registry, so these ids do not carry over
// into the next test.
class PanelCallsKeyringTest : public testing::KeyringSessionTest {
 protected:
  void SetUp() override {
    KeyringSessionTest::SetUp();
    install_servers({"alpha", "a b&c", "x/../y#z", ".."});
  }
  void TearDown() override { testing::install_registry({}); }

  Answer join(std::string id) { return text_of(testing::block_on(join_server(std::move(id)))); }
  Answer news(std::string id) { return text_of(testing::block_on(fetch_launcher_news(std::move(id)))); }
  Answer changelog(std::string id) { return text_of(testing::block_on(fetch_launcher_changelog(std::move(id)))); }
};

// Each refusal has a different cause: an id that is not registered, a base URL that breaks the
// HTTPS rule, and a session without panel sign-in. An empty id is unknown here, whereas the news
// and changelog calls accept it.
TEST_F(PanelCallsKeyringTest, JoinRefusalsSendNothing) {
  sign_in_through_panel();
  EXPECT_EQ(join("nope"), err("Unknown server: nope"));
  EXPECT_EQ(join(""), err("Unknown server: "));
  {
    testing::ScopedEnv env("VELMORACP_URL", "http://10.0.0.1");
    EXPECT_EQ(join("alpha"), err("VELMORACP_URL must use HTTPS for non-local hosts (got: http://10.0.0.1)"));
  }
  // Two sessions of one second have no fixed order: the panel's goes first.
  testing::exec_sql("DELETE FROM user_sessions;");
  sign_in_locally();
  EXPECT_EQ(join("alpha"), err("Not authenticated"));
  // The log is read once, after all four refusals, so a request sent by any of them to the fake
  // panel would show up here.
  EXPECT_TRUE(panel_.requests().empty());
}

// On success the reply body is dropped and the answer is "null", even when the panel sent JSON.
// The other statuses are reported by number alone, without any text from the body.
TEST_F(PanelCallsKeyringTest, JoinStatuses) {
  sign_in_through_panel("tok-join");
  struct Case {
    int status;
    Answer answer;
  };
  const Case cases[] = {
      {204, ok("null")},
      {200, ok("null")},
      {401, err("VelmoraCP returned HTTP 401")},
      {404, err("VelmoraCP returned HTTP 404")},
      {500, err("VelmoraCP returned HTTP 500")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The log is emptied for each case, so the single entry checked below belongs to this join and
    // not to an earlier one.
    panel_.clear_requests();
    panel_.reply("POST", std::string(kJoinPath), PanelReply::json(c.status, R"({"ignored":true})"));
    EXPECT_EQ(join("alpha"), c.answer);
    const auto seen = panel_.requests();
    // This has to be an ASSERT: with an empty log, the reads of seen[0] below would be out of
    // bounds.
    ASSERT_EQ(seen.size(), 1u) << "one request, no retry";
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target(), kJoinPath);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-join");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].body, "");
  }
}

// Reserved characters in an id are percent-encoded, so it remains one path segment: "x/../y#z" is
// sent as "x%2F..%2Fy%23z". The id ".." contains nothing to encode, and as a segment it would
// climb one level and drop "servers" from the path, so the call fails before sending.
TEST_F(PanelCallsKeyringTest, JoinKeepsTheServerIdInItsPathSegment) {
  sign_in_through_panel();
  struct Case {
    const char* id;
    Answer answer;
    std::string target;  // empty: nothing sent
  };
  const Case cases[] = {
      {"a b&c", ok("null"), "/api/launcher/servers/a%20b%26c/join"},
      {"x/../y#z", ok("null"), "/api/launcher/servers/x%2F..%2Fy%23z/join"},
      {"..", err("builder error"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    panel_.clear_requests();
    // The refused id gets no scripted reply, because no request is expected for it.
    if (!c.target.empty()) panel_.reply("POST", c.target, PanelReply::json(204, ""));
    EXPECT_EQ(join(c.id), c.answer);
    const auto seen = panel_.requests();
    if (c.target.empty()) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].target(), c.target);
    }
  }
}

TEST_F(PanelCallsKeyringTest, JoinUnreachablePanel) {
  sign_in_through_panel();
  // Sign-in needs the live fake panel, so the address is switched only afterwards. The base is
  // kept in a variable because the error message quotes the full URL.
  const std::string base = refusing_url();
  testing::ScopedEnv env("VELMORACP_URL", base);
  EXPECT_EQ(join("alpha"), err("error sending request for url (" + base + std::string(kJoinPath) + ")"));
}

// These two calls leave out the token even though the session has one, so being signed in makes no
// difference to what the panel receives.
TEST_F(PanelCallsKeyringTest, NewsCarriesNoAuthorizationWhenSignedIn) {
  sign_in_through_panel();
  panel_.reply("GET", "/api/launcher/news", PanelReply::json(200, "[]"));
  panel_.reply("GET", "/api/launcher/changelog", PanelReply::json(200, "[]"));
  EXPECT_EQ(news("alpha"), ok("[]"));
  EXPECT_EQ(changelog("alpha"), ok("[]"));
  for (const auto& seen : panel_.requests()) {
    SCOPED_TRACE(seen.path);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.header("Authorization"), std::nullopt);
    EXPECT_EQ(seen.header("User-Agent"), std::nullopt);
    // The comparison also passes when the header is missing altogether; only the exact value that
    // the join call sends is ruled out.
    EXPECT_NE(seen.header("Accept"), "application/json");
  }
}

// The news and changelog need no session.
class NewsAndChangelogTest : public PanelCallsKeyringTest {
 protected:
  // Deliberately does not call the parent's SetUp: only the database and the registry are
  // prepared, and nobody signs in. If the database cannot be installed, the fatal assertion keeps
  // the test body from running.
  void SetUp() override {
    auto installed = testing::install_test_db(dir_.path());
    ASSERT_TRUE(installed) << installed.error();
    install_servers({"alpha", "a b&c", "x/../y#z", ".."});
  }
};

// In a query a space becomes "+", unlike the "%20" of the join path, so "a b&c" is sent as
// "server=a+b%26c". An empty id skips the registry check and still goes out as "server=", while an
// unregistered id is refused before any request.
TEST_F(NewsAndChangelogTest, QueryAndRegistryCheck) {
  panel_.reply("GET", "/api/launcher/news", PanelReply::json(200, "[]"));
  panel_.reply("GET", "/api/launcher/changelog", PanelReply::json(200, "[]"));
  struct Case {
    std::string id;
    // The optional keeps "nothing sent" apart from a query that is sent with an empty value.
    std::optional<std::string> query;  // none: nothing sent
    Answer answer;
  };
  const Case cases[] = {
      {"a b&c", "server=a+b%26c", ok("[]")},
      {"alpha", "server=alpha", ok("[]")},
      {"", "server=", ok("[]")},
      {"nope", std::nullopt, err("Unknown server: nope")},
  };
  for (const Case& c : cases) {
    for (bool is_news : {true, false}) {
      SCOPED_TRACE(c.id + (is_news ? " news" : " changelog"));
      panel_.clear_requests();
      EXPECT_EQ(is_news ? news(c.id) : changelog(c.id), c.answer);
      const auto seen = panel_.requests();
      ASSERT_EQ(seen.size(), c.query ? 1u : 0u);
      if (c.query) {
        EXPECT_EQ(seen[0].path, is_news ? "/api/launcher/news" : "/api/launcher/changelog");
        EXPECT_EQ(seen[0].query, c.query);
      }
    }
  }
}

// The status is ignored; what counts is whether the body parses as JSON. The answer is written out
// afresh, so the space between array elements and those around 42 disappear, but member order
// stays: "z" still comes before "a". HTML and an empty body both give the decoding error, even
// with status 200.
TEST_F(NewsAndChangelogTest, ReplyPassedOnWhateverItsStatus) {
  struct Case {
    PanelReply reply;
    Answer answer;
  };
  const Case cases[] = {
      {PanelReply::json(200, R"([{"z":1,"a":"x"}, {"title":"T"}])"), ok(R"([{"z":1,"a":"x"},{"title":"T"}])")},
      {PanelReply::json(404, R"({"message":"nothing yet","items":[]})"), ok(R"({"message":"nothing yet","items":[]})")},
      {PanelReply::json(500, R"("down")"), ok(R"("down")")},
      {PanelReply::json(200, "null"), ok("null")},
      {PanelReply::json(200, " 42 "), ok("42")},
      {PanelReply::text(200, "<html><body>Maintenance</body></html>", "text/html"),
       err("error decoding response body")},
      {PanelReply::json(200, ""), err("error decoding response body")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    panel_.reply("GET", "/api/launcher/changelog", c.reply);
    EXPECT_EQ(changelog("alpha"), c.answer);
  }
}

TEST_F(NewsAndChangelogTest, BaseUrlErrorAndUnreachablePanel) {
  {
    // This host merely begins with "localhost", so the local exception must compare the whole name
    // and not a prefix. The empty id passes the registry check, which lets the call get as far as
    // the URL rule.
    testing::ScopedEnv env("VELMORACP_URL", "http://localhost.evil.example");
    EXPECT_EQ(news(""), err("VELMORACP_URL must use HTTPS for non-local hosts (got: http://localhost.evil.example)"));
  }
  const std::string base = refusing_url();
  testing::ScopedEnv env("VELMORACP_URL", base);
  EXPECT_EQ(news("alpha"), err("error sending request for url (" + base + "/api/launcher/news?server=alpha)"));
}

// A timeout gives the same message as a refused connection, so only the elapsed time tells them
// apart. The lower bound leaves 100 ms of slack below four seconds; the upper one allows for a
// slow machine yet stays well under the 15 seconds that problem reports wait.
TEST_F(NewsAndChangelogTest, SilentPanelTimesOutAfterFourSeconds) {
  panel_.reply("GET", "/api/launcher/news", PanelReply::stall());
  Answer answer;
  const auto waited = time_of([&] { answer = news("alpha"); });
  EXPECT_EQ(answer, err("error sending request for url (" + panel_.url("/api/launcher/news?server=alpha") + ")"));
  EXPECT_GE(waited, std::chrono::milliseconds(3900));
  EXPECT_LT(waited, std::chrono::milliseconds(7000));
}

// ---- problem reports --------------------------------------------------------------------------------

BugReportPayload report(std::string title = "Crash on start", std::string description = "The launcher closes at once.",
                        std::string severity = "high") {
  // The default texts pass every field check, so a test changes only the field it is about. The
  // three optional fields stay unset, which makes the command fill in its own values.
  return {std::move(title), std::move(description), std::move(severity), std::nullopt, std::nullopt, std::nullopt};
}

// Needs no registry, since a report names no server. A reply set through answer() stays in force
// until it is replaced, so one call can serve several submissions.
class ProblemReportKeyringTest : public testing::KeyringSessionTest {
 protected:
  Answer submit(BugReportPayload payload) { return text_of(testing::block_on(submit_bug_report(std::move(payload)))); }
  void answer(PanelReply reply) { panel_.reply("POST", std::string(kReportPath), std::move(reply)); }
  std::size_t sent() { return panel_.count("POST", kReportPath); }
};

TEST_F(ProblemReportKeyringTest, ChecksInOrderBeforeAnythingIsSent) {
  // The subject is trimmed of Unicode white space, not just ASCII blanks, so two of these
  // characters count as empty.
  const std::string wide_space = "\xE3\x80\x80";  // U+3000
  std::string ten_two_byte;
  // Ten characters of two bytes each make 20 bytes. They pass the minimum of 20, which shows that
  // the length is counted in bytes.
  for (int i = 0; i < 10; ++i) ten_two_byte += "\xC3\xA9";
  // Both subject and description are invalid here, yet the answer concerns the session, so that
  // check comes first.
  EXPECT_EQ(submit(report(" ", "short")), err("Not authenticated"));

  sign_in_through_panel();
  answer(PanelReply::json(201, "{}"));
  struct Case {
    BugReportPayload payload;
    Answer answer;
  };
  // The description is measured after trimming: two spaces, 19 letters and a newline are 22 bytes
  // but count as 19. Severity ignores case but is not trimmed, so "HIGH" passes and " high" does
  // not.
  const Case cases[] = {
      {report(" \t", "short"), err("Subject is required.")},
      {report(wide_space + wide_space), err("Subject is required.")},
      {report("T", std::string(19, 'x')), err("Please describe the issue in at least 20 characters.")},
      {report("T", "  " + std::string(19, 'x') + "\n"), err("Please describe the issue in at least 20 characters.")},
      {report("T", std::string(20, 'x')), ok("{}")},
      {report("T", ten_two_byte), ok("{}")},
      {report("T", std::string(20, 'x'), " high"), err("Severity must be one of: low, medium, high, critical.")},
      {report("T", std::string(20, 'x'), "urgent"), err("Severity must be one of: low, medium, high, critical.")},
      {report("T", std::string(20, 'x'), "HIGH"), ok("{}")},
      {report("T", std::string(20, 'x'), "Critical"), ok("{}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.title + "|" + c.payload.description + "|" + c.payload.severity);
    EXPECT_EQ(submit(c.payload), c.answer);
  }
  // Four of the ten cases are accepted, and only those may have reached the panel.
  EXPECT_EQ(sent(), 4u);

  // The base-URL rule comes after the field and token checks.
  testing::ScopedEnv env("VELMORACP_URL", "http://panel.example");
  EXPECT_EQ(submit(report(" ")), err("Subject is required."));
  EXPECT_EQ(submit(report()), err("VELMORACP_URL must use HTTPS for non-local hosts (got: http://panel.example)"));
}

// A local session passes the session check and then fails for lack of a panel token, with wording
// of its own. The join call answers "Not authenticated" in the same situation.
TEST_F(ProblemReportKeyringTest, LocalSessionHasNoToken) {
  sign_in_locally();
  EXPECT_EQ(submit(report()), err("Not signed in. Sign in to file a bug report."));
  EXPECT_EQ(sent(), 0u);
}

TEST_F(ProblemReportKeyringTest, BodyAndHeaders) {
  sign_in_through_panel("tok-report");
  answer(PanelReply::json(201, R"({"id":"BR-1"})"));
  struct Case {
    BugReportPayload payload;
    std::string body;
  };
  // Exercises the clean-up of each text: the wide spaces around the subject and the blanks around
  // the description go, the inner quotes stay and are escaped in the JSON, and the severity is
  // lowered to "high".
  BugReportPayload given = report("\xE3\x80\x80 Crash \"x\"\xE3\x80\x80", "  The launcher closes at once.\n", "HIGH");
  given.page_url = "/servers/alpha";
  given.app_version = "1.2.3";
  // An empty value is not the same as an unset one: this is sent as "", while the report without
  // an os is sent as "linux".
  given.os = "";
  // Bodies are compared as text, so the members must appear in alphabetical order and without
  // spaces.
  const Case cases[] = {
      {report(),
       R"({"app_version":"","client":"quilm","description":"The launcher closes at once.","os":"linux",)"
       R"("page_url":"","severity":"high","title":"Crash on start"})"},
      {given,
       R"({"app_version":"1.2.3","client":"quilm","description":"The launcher closes at once.","os":"",)"
       R"("page_url":"/servers/alpha","severity":"high","title":"Crash \"x\""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    panel_.clear_requests();
    EXPECT_EQ(submit(c.payload), ok(R"({"id":"BR-1"})"));
    const auto seen = panel_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target(), kReportPath);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-report");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
  }
}

TEST_F(ProblemReportKeyringTest, RepliesByStatus) {
  sign_in_through_panel();
  const std::string received = R"({"status":"received"})";
  // Byte E9 is "é" in ISO-8859-1. The declared charset has to be honoured, because the answer is
  // expected in UTF-8 as C3 A9.
  PanelReply latin1 = PanelReply::text(201, "{\"reference\":\"caf\xE9\"}", "application/json; charset=iso-8859-1");
  struct Case {
    const char* name;
    PanelReply reply;
    Answer answer;
  };
  // A success without usable JSON still counts as received. For 422, the first member of "errors"
  // in byte order decides, so "description" beats "title". If its array starts with a non-string,
  // the answer is "Invalid input"; if the array is empty, later members are not tried and
  // "message" is used. Without either, the status is given in brackets.
  const Case cases[] = {
      {"201 with JSON", PanelReply::json(201, R"({"reference":"R-9","id":12})"), ok(R"({"reference":"R-9","id":12})")},
      {"204", PanelReply::json(204, ""), ok(received)},
      {"200 not JSON", PanelReply::text(200, "thanks"), ok(received)},
      {"ISO-8859-1 text", latin1, ok("{\"reference\":\"caf\xC3\xA9\"}")},
      {"422 first member by byte order",
       PanelReply::json(422, R"({"errors":{"title":["Title bad"],"description":["Description bad"]}})"),
       err("Description bad")},
      {"422 a number first", PanelReply::json(422, R"({"errors":{"a":[5,"x"]},"message":"m"})"), err("Invalid input")},
      {"422 empty first array", PanelReply::json(422, R"({"errors":{"a":[],"b":["later"]},"message":"Too long"})"),
       err("Too long")},
      {"422 errors not an object", PanelReply::json(422, R"({"errors":["x"],"message":"Bad"})"), err("Bad")},
      {"422 empty errors", PanelReply::json(422, R"({"errors":{}})"), err("Invalid input (422)")},
      {"422 no JSON", PanelReply::text(422, "Unprocessable"), err("Invalid input (422)")},
      {"401", PanelReply::json(401, R"({"message":"no"})"), err("Submit failed: HTTP 401")},
      {"500", PanelReply::json(500, "{}"), err("Submit failed: HTTP 500")},
      {"3xx not followed", PanelReply::json(302, ""), err("Submit failed: HTTP 302")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    EXPECT_EQ(submit(report()), c.answer);
  }
}

TEST_F(ProblemReportKeyringTest, TransportFailures) {
  sign_in_through_panel();
  // A redirect with a target is not followed, so the report and its token do not go to another
  // host. It is reported as a network error, unlike the bare 302 in the status cases, which is
  // reported by its number.
  answer(PanelReply::redirect(307, "http://evil.example/api/launcher/bug-report"));
  EXPECT_EQ(submit(report()), err("Network error: error following redirect for url (" +
                                  panel_.url(std::string(kReportPath)) + ")"));

  answer(PanelReply::stall());
  Answer answer_text;
  const auto waited = time_of([&] { answer_text = submit(report()); });
  EXPECT_EQ(answer_text, err("Network error: error sending request for url (" + panel_.url(std::string(kReportPath)) + ")"));
  // Reports wait about fifteen seconds, far longer than the four of the news call; the lower bound
  // again leaves 100 ms of slack.
  EXPECT_GE(waited, std::chrono::milliseconds(14900));
  EXPECT_LT(waited, std::chrono::milliseconds(20000));
}

}  // namespace
}  // namespace quilm::commands
