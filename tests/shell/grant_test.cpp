/*
 * These tests follow a page's request through the shell: authorize decides by window, operation
 * name and, for opening URLs, the address; call_operation passes what is admitted to the host;
 * route_command hands commands to a handler. RecordingHost and Answer stand in for the window and
 * the page, and note what reaches them. The tests therefore check both the refusal text and that a
 * refused operation has no effect on the host.
 */
#include <gtest/gtest.h>

#include "built_context.h"
#include "shell/app_context.h"
#include "shell/grant.h"
#include "shell/operations.h"

namespace quilm::shell {
namespace {

using nlohmann::json;

TEST(Grant, AppliesToTheMainWindowWith122Operations) {
  EXPECT_EQ(built_context().grant.window, "main");
  EXPECT_EQ(built_context().grant.operations.size(), 122u);
}

// These names are admitted with an empty argument object, so none of them depends on a scope.
// opener.open_url is absent because it needs an admissible address and has its own test.
TEST(Grant, AdmitsWhatThePageUses) {
  for (const char* op : {"window.minimize", "window.toggle_maximize", "window.internal_toggle_maximize",
                         "window.destroy", "window.close", "window.start_dragging", "window.set_focus",
                         "window.is_maximized", "window.inner_size", "window.title", "event.listen",
                         "event.unlisten", "event.emit", "event.emit_to", "notification.notify",
                         "notification.is_permission_granted", "notification.request_permission",
                         "opener.reveal_item_in_dir", "process.restart", "app.version", "app.name",
                         "updater.check", "updater.download_and_install", "path.join", "menu.new", "tray.new",
                         "image.from_bytes", "resources.close", "webview.get_all_webviews"})
    EXPECT_TRUE(authorize(built_context().grant, "main", op, json::object())) << op;
}

// Names are admitted one by one and not by group: window.minimize is granted, yet
// window.set_title, the bare "window" and the empty name are refused. In the same way
// opener.open_path is refused although opener.reveal_item_in_dir is allowed.
TEST(Grant, RefusesEverythingElse) {
  for (const char* op : {"fs.read_file", "fs.write_file", "fs.read_dir", "http.fetch", "process.exit",
                         "opener.open_path", "window.set_title", "window.set_size", "window.create",
                         "window.set_decorations", "webview.create_webview", "updater.bogus", "shell.execute",
                         "", "window", "app.app_show"}) {
    auto r = authorize(built_context().grant, "main", op, json::object());
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error(), std::string(op) + " not allowed");
  }
}

// The operation itself is granted to "main", so the window name alone causes this refusal, and the
// error text then names the window.
TEST(Grant, OtherWindowsHaveNoGrant) {
  auto r = authorize(built_context().grant, "other", "window.minimize", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "window.minimize not allowed on window other");
}

// An address passes only if it matches from its first character, so a leading space is enough to
// refuse it, and "https:/missing-slash" fails for want of the second slash. The refusal quotes the
// address instead of the operation name.
TEST(Grant, OpenerUrlScope) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://cindermoorex.com/updates", true},
      {"http://localhost:8080/x", true},
      {"mailto:support@example.com", true},
      {"tel:+123456", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"steam://connect/1.2.3.4", false},
      {"ftp://example.com", false},
      {"https:/missing-slash", false},
      {" https://leading-space", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = authorize(built_context().grant, "main", "opener.open_url", json{{"url", c.url}});
    EXPECT_EQ(r.has_value(), c.allowed) << c.url;
    if (!c.allowed) {
      EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + c.url);
    }
  }
  // Without a url, or with one that is not a string, there is nothing to match against the scope,
  // and the call is refused rather than admitted.
  EXPECT_FALSE(authorize(built_context().grant, "main", "opener.open_url", json::object()));
  EXPECT_FALSE(authorize(built_context().grant, "main", "opener.open_url", json{{"url", 5}}));
}

// A star matches any run of characters, including none and including "/" and "?". The pattern must
// cover the whole text and case counts: "a*b*c" fails on "aXbY" because nothing is left for the
// final c, and "a*" fails on "ba" because the match is tied to the start.
TEST(Grant, PatternMatching) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"https://*", "https://", true},      {"https://*", "https://a/b?c", true}, {"https://*", "http://a", false},
      {"a*b*c", "aXbYc", true},             {"a*b*c", "aXbY", false},             {"*", "", true},
      {"mailto:*", "mailto:", true},        {"tel:*", "TEL:1", false},            {"a*", "ba", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_pattern_matches(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

// A host that records what reaches it.
class RecordingHost : public ShellHost {
 public:
  // The answer is JSON text, hence the inner quotes. The tests look for this exact value to know
  // that a result came from the host.
  OpResult perform(std::string_view op, const json&) override {
    calls.emplace_back(op);
    return "\"performed\"";
  }
  std::vector<std::string> calls;
};

// The host's list is checked while only refused calls have been made, and again after two admitted
// ones. The second check shows that the recording works, so the earlier empty list means
// something. The file address is refused by the URL scope although its operation is granted.
TEST(Operations, RefusedOperationsNeverReachTheHost) {
  RecordingHost host;
  for (const char* op : {"fs.read_file", "http.fetch", "process.exit"}) {
    auto r = call_operation(built_context(), host, op, json{{"path", "/etc/passwd"}});
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error(), std::string(op) + " not allowed");
  }
  EXPECT_FALSE(call_operation(built_context(), host, "opener.open_url", json{{"url", "file:///etc/passwd"}}));
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(call_operation(built_context(), host, "opener.open_url", json{{"url", "https://x"}}), "\"performed\"");
  EXPECT_EQ(call_operation(built_context(), host, "process.restart", json::object()), "\"performed\"");
  EXPECT_EQ(host.calls, (std::vector<std::string>{"opener.open_url", "process.restart"}));
}

// These three are answered from the context as JSON strings, and the empty call list shows that
// the host is not asked.
TEST(Operations, ApplicationInformationComesFromTheConfiguration) {
  RecordingHost host;
  EXPECT_EQ(call_operation(built_context(), host, "app.version", json::object()), "\"0.1.6\"");
  EXPECT_EQ(call_operation(built_context(), host, "app.name", json::object()), "\"QUILM\"");
  EXPECT_EQ(call_operation(built_context(), host, "app.identifier", json::object()), "\"com.cindermoorex.quilm\"");
  EXPECT_TRUE(host.calls.empty());
}

// Collects answers in a vector owned by the test, which must outlive this object because only a
// reference is kept. The prefix tells a resolve from a reject within a single list.
class Answer : public core::Resolver {
 public:
  explicit Answer(std::vector<std::string>& out) : out_(out) {}
  void resolve(std::string v) override { out_.push_back("ok:" + v); }
  void reject(std::string e) override { out_.push_back("err:" + e); }

 private:
  std::vector<std::string>& out_;
};

TEST(Commands, UnknownNamesAreRejectedByTheShell) {
  std::vector<std::string> answers;
  // A handler that returns false has not taken the command, and the shell then rejects it with the
  // name in the text.
  route_command([](core::Invocation&) { return false; }, "no_such_command", json::object(),
                std::make_unique<Answer>(answers));
  route_command(
      [](core::Invocation& inv) {
        // A handler that returns true has to answer through the resolver itself; the shell adds no
        // answer of its own. Echoing the arguments shows that they arrive unchanged.
        inv.resolver->resolve(inv.args->dump());
        return true;
      },
      "echo", json{{"id", "x"}}, std::make_unique<Answer>(answers));
  EXPECT_EQ(answers, (std::vector<std::string>{"err:Command no_such_command not found", R"(ok:{"id":"x"})"}));
}

}  // namespace
}  // namespace quilm::shell
