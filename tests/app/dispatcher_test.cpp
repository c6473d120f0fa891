/*
 * Sends commands through invoke_handler and compares each answer with the exact text expected. An
 * answer goes from a recording resolver into an inbox shared with the test, where a mutex carries
 * it from the answering thread to the waiting one. The table of names, kinds and argument types
 * drives the routing and decoding tests, while short case lists cover unusual values. The last two
 * tests hold answers back with condition variables to show that asynchronous commands answer after
 * the return and side by side.
 */
#include "app/dispatcher.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "panel/gates_fixture.h"

namespace quilm::app {
namespace {

using core::Invocation;
using core::Resolver;
using nlohmann::json;
using namespace std::chrono_literals;

struct Answer {
  bool resolved = false;  // resolve (true) or reject (false)
  std::string text;
  // Taken where the resolver is called, so a synchronous command shows the caller's own thread
  // here.
  std::thread::id thread;
  // Equality leaves out the thread, so an expected answer can be written with an empty id, as in
  // {true, "null", {}}. Tests that care about the thread compare it separately.
  bool operator==(const Answer& o) const { return resolved == o.resolved && text == o.text; }
};

// Collects the answers of one call.
class Inbox {
 public:
  // Answers are added, never replaced, so a command that answers twice shows up in count().
  void push(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
    changed_.notify_all();
  }
  // The predicate is checked before sleeping, so an answer that came before the wait is found at
  // once, and a spurious wakeup goes back to waiting. The answer is copied and stays in the list,
  // so count() still includes it. An empty result means the timeout passed.
  std::optional<Answer> wait_first(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !answers_.empty(); })) return std::nullopt;
    return answers_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

// Shares ownership of the inbox, so an answer that comes after the waiting side has given up still
// has somewhere to go.
class RecordingResolver : public Resolver {
 public:
  RecordingResolver(std::shared_ptr<Inbox> inbox, std::function<void()> before_answer)
      : inbox_(std::move(inbox)), before_answer_(std::move(before_answer)) {}
  void resolve(std::string json_value) override { record(true, std::move(json_value)); }
  void reject(std::string error_text) override { record(false, std::move(error_text)); }

 private:
  // The hook runs on the answering thread before the inbox is touched and without its mutex. A
  // hook can therefore block for seconds while the test finds the inbox still empty.
  void record(bool resolved, std::string text) {
    if (before_answer_) before_answer_();
    inbox_->push({resolved, std::move(text), std::this_thread::get_id()});
  }
  std::shared_ptr<Inbox> inbox_;
  std::function<void()> before_answer_;
};

struct Call {
  bool taken = false;
  // Sampled right after invoke_handler returns. A quick task may have answered by then too, so the
  // tests require it for synchronous commands and draw nothing from it for asynchronous ones.
  bool answered_before_return = false;
  std::optional<Answer> answer;
  std::size_t answers = 0;
};

// Drives invoke_handler like the shell does and waits (bounded) for the answer.
Call call(const std::string& name, std::optional<json> args, std::function<void()> before_answer = {}) {
  // A fresh inbox for each call keeps a late answer to one call from being counted for the next.
  auto inbox = std::make_shared<Inbox>();
  Invocation invocation{name, std::move(args), std::make_unique<RecordingResolver>(inbox, std::move(before_answer))};
  Call result;
  result.taken = invoke_handler(invocation);
  result.answered_before_return = inbox->count() > 0;
  // An unknown name gets no answer, so waiting for one would cost the full ten seconds.
  if (result.taken) result.answer = inbox->wait_first(10s);
  if (!result.taken) {
    EXPECT_NE(invocation.resolver, nullptr) << "an unknown command keeps its invocation";
  }
  // Leaves a moment for a second answer from a task to arrive, so that the count below can show a
  // duplicate that follows promptly.
  std::this_thread::sleep_for(1ms);
  result.answers = inbox->count();
  return result;
}

// The thread id is left empty because equality ignores it.
Answer rejected(std::string text) { return {false, std::move(text), {}}; }

// Key and command each appear twice: missing("get_server", "id") gives "invalid args `id` for
// command `get_server`: command get_server missing required key id".
std::string missing(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command,
                     command, key);
}

// Shares its opening with missing(), but ends in the reader's own reason. For a struct payload the
// key stays the outer one, "payload", even when the reason is about a field inside it.
std::string invalid(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// ---- The command table as the page sees it ---------------------------------------------------------------

enum class Arg { text, flag, opt_int, opt_text, login, bug_report };
// A sync command answers on the calling thread before invoke_handler returns; an async one answers
// from another thread.
enum class Kind { sync, async };

// The arguments are a vector of pairs and not a map because their order counts: it is the order in
// which the dispatcher must report failures.
struct CommandSpec {
  std::string name;
  Kind kind;
  std::vector<std::pair<std::string, Arg>> args;
};

// The expected interface, written out by hand and independent of the dispatcher. A new command or
// argument needs its row here, in decoding order, and new totals in the count test below.
const std::vector<CommandSpec>& commands() {
  using enum Arg;
  const auto S = Kind::sync;
  const auto A = Kind::async;
  static const std::vector<CommandSpec> table = {
      {"list_servers", S, {}},
      {"get_server", S, {{"id", text}}},
      {"update_server_install_path", S, {{"id", text}, {"path", text}}},
      {"get_server_logs", S, {{"serverId", text}, {"limit", opt_int}}},
      {"launch_server", A, {{"id", text}}},
      {"stop_server", A, {{"id", text}}},
      {"restart_server", A, {{"id", text}}},
      {"get_metrics", S, {}},
      {"get_server_status", S, {{"id", text}}},
      {"get_player_list", A, {{"serverId", text}}},
      {"send_rcon_command", A, {{"serverId", text}, {"command", text}}},
      {"save_rcon_password", S, {{"serverId", text}, {"password", text}}},
      {"get_rcon_password", S, {{"serverId", text}}},
      {"check_server_update", A, {{"serverId", text}}},
      {"apply_server_update", A, {{"serverId", text}}},
      {"rollback_server", A, {{"serverId", text}}},
      {"list_mods", S, {{"serverId", text}}},
      {"toggle_mod", S, {{"serverId", text}, {"modId", text}, {"enabled", flag}}},
      {"open_download_page", S, {{"url", text}}},
      {"check_mod_updates", A, {{"serverId", text}}},
      {"download_mod", A, {{"serverId", text}, {"modId", text}}},
      {"install_server_mods", A, {{"serverId", text}}},
      {"import_manual_downloads", S, {{"serverId", text}}},
      {"get_setting", S, {{"key", text}}},
      {"set_setting", S, {{"key", text}, {"value", text}}},
      {"list_profiles", S, {{"serverId", text}}},
      {"create_profile", S, {{"serverId", text}, {"name", text}, {"configJson", text}}},
      {"activate_profile", S, {{"profileId", text}}},
      {"login", A, {{"payload", login}}},
      {"logout", A, {}},
      {"get_current_user", S, {}},
      {"has_local_credential", S, {}},
      {"set_local_credential", S, {{"username", text}, {"password", text}, {"setupKey", opt_text}}},
      {"sync_servers", A, {}},
      {"join_server", A, {{"serverId", text}}},
      {"fetch_launcher_news", A, {{"serverId", text}}},
      {"fetch_launcher_changelog", A, {{"serverId", text}}},
      {"submit_bug_report", A, {{"payload", bug_report}}},
      {"connect_to_server", A, {{"serverId", text}}},
      {"get_game_client_paths", S, {{"serverId", text}}},
      {"detect_game_folder", S, {{"engine", text}}},
      {"detect_all_game_folders", S, {}},
  };
  return table;
}

// These values only have to decode. In the decoding test they fill the arguments ahead of the one
// under test, and as that one is refused, no body sees them.
json valid_value(Arg arg) {
  switch (arg) {
    case Arg::text: return "x";
    case Arg::flag: return true;
    case Arg::opt_int: return 5;
    case Arg::opt_text: return "k";
    case Arg::login: return {{"username", "u"}, {"password", "p"}};
    case Arg::bug_report: return {{"title", "t"}, {"description", "d"}, {"severity", "low"}};
  }
  return nullptr;
}

// A value of the wrong JSON type and the reader's reason for it.
std::pair<json, std::string> wrong_value(Arg arg) {
  // The reasons repeat numbers in backticks and strings in double quotes, but name an array by its
  // kind alone. Optional arguments are listed too: they may be absent or null, yet a value of the
  // wrong type is still refused.
  switch (arg) {
    case Arg::text: return {5, "invalid type: integer `5`, expected a string"};
    case Arg::flag: return {"yes", "invalid type: string \"yes\", expected a boolean"};
    case Arg::opt_int: return {2.5, "invalid type: floating point `2.5`, expected i64"};
    case Arg::opt_text: return {json::array(), "invalid type: sequence, expected a string"};
    case Arg::login: return {"x", "invalid type: string \"x\", expected struct LoginPayload"};
    case Arg::bug_report: return {7, "invalid type: integer `7`, expected struct BugReportPayload"};
  }
  return {};
}

// Leaving one of these out is no error, so the decoding test has no rejection to expect for it.
bool optional_arg(Arg arg) { return arg == Arg::opt_int || arg == Arg::opt_text; }

class DispatcherTest : public testing::DatabaseTest {};

// Guards the loops over the table, which would pass just as well with a row missing. The 42 rows
// are 23 synchronous and 19 asynchronous commands.
TEST_F(DispatcherTest, TheTableHoldsFortyTwoCommands) {
  ASSERT_EQ(commands().size(), 42u);
  std::size_t sync = 0;
  for (const auto& c : commands()) sync += c.kind == Kind::sync ? 1 : 0;
  EXPECT_EQ(sync, 23u);
}

TEST_F(DispatcherTest, UnknownNamesAreLeftUnanswered) {
  // Near misses of real names: other case, added spaces, a plural, a hyphen. The explicit length 7
  // keeps the zero byte after the six letters of "logout"; without it the string would end there
  // and be the known name.
  const std::vector<std::string> names = {
      "Login", "login ", " login", "get_servers", "LIST_SERVERS", "", "list_server", std::string("logout\0", 7),
      "get-setting"};
  for (const auto& name : names) {
    // Dumping as JSON puts the name in quotes and escapes the zero byte, so spaces and control
    // characters can be seen in a failure message.
    SCOPED_TRACE(json(name).dump());
    auto c = call(name, json::object());
    EXPECT_FALSE(c.taken);
    EXPECT_EQ(c.answers, 0u);
  }
}

// Every name is taken and answered once, synchronous ones on the calling thread before returning,
// asynchronous ones later from a task; a bytes payload names each command's first argument.
TEST_F(DispatcherTest, EveryCommandRoutesWithItsKind) {
  for (const auto& spec : commands()) {
    SCOPED_TRACE(spec.name);
    // No JSON arguments stands for a bytes payload. Commands with arguments fail on their first
    // one, while those without any run their bodies.
    auto c = call(spec.name, std::nullopt);
    ASSERT_TRUE(c.taken);
    ASSERT_TRUE(c.answer) << "no answer";
    EXPECT_EQ(c.answers, 1u);
    if (spec.kind == Kind::sync) {
      EXPECT_TRUE(c.answered_before_return);
      EXPECT_EQ(c.answer->thread, std::this_thread::get_id());
    } else {
      EXPECT_NE(c.answer->thread, std::this_thread::get_id());
    }
    // A command without arguments answers with whatever its body gives, so for those only the
    // routing is checked.
    if (!spec.args.empty()) {
      const auto& key = spec.args.front().first;
      EXPECT_EQ(*c.answer, rejected(invalid(spec.name, key,
                                            fmt::format("command {} expected a value for key {} but the IPC "
                                                        "call used a bytes payload",
                                                        spec.name, key))));
    }
  }
}

// For every argument of every command: with the earlier ones valid, a missing required argument and
// a value of the wrong type are reported naming that argument, before any body or gate runs.
TEST_F(DispatcherTest, ArgumentsDecodeInOrderWithTheReadersTexts) {
  for (const auto& spec : commands()) {
    // Grows by one valid argument per round. For toggle_mod, an empty object must report serverId,
    // {"serverId": "x"} must report modId, and with both set the report must name enabled.
    json args = json::object();
    for (const auto& [key, type] : spec.args) {
      SCOPED_TRACE(spec.name + " " + key);
      if (!optional_arg(type)) {
        EXPECT_EQ(call(spec.name, args).answer, rejected(missing(spec.name, key)));
      }
      auto [value, reason] = wrong_value(type);
      // The wrong value goes into a copy, so args itself holds nothing but valid values when the
      // next argument is tried.
      json wrong = args;
      wrong[key] = value;
      EXPECT_EQ(call(spec.name, wrong).answer, rejected(invalid(spec.name, key, reason)));
      args[key] = valid_value(type);
    }
  }
}

// Besides single values, the list fixes which failure is reported. {"path": 5} lacks id and has a
// wrong path, and the missing id wins because it is decoded first. An array in place of the
// argument object counts as having no keys, so its first required argument is missing.
TEST_F(DispatcherTest, ArgumentValueCases) {
  struct Case {
    std::string name;
    std::string command;
    json args;
    std::string expected;  // the rejection
  };
  // Numbers are judged by how JSON parsing stores them. 1e3 becomes a floating point number, is
  // printed as 1000.0 and is refused although it is whole. 18446744073709551615 is 2^64 - 1, which
  // fits an unsigned integer but exceeds the signed maximum of 2^63 - 1, so the text says invalid
  // value and not invalid type.
  const std::vector<Case> cases = {
      {"toggle_mod without enabled while signed out", "toggle_mod", {{"serverId", "a"}, {"modId", "m"}},
       missing("toggle_mod", "enabled")},
      {"flag given as a number", "toggle_mod", {{"serverId", "a"}, {"modId", "m"}, {"enabled", 1}},
       invalid("toggle_mod", "enabled", "invalid type: integer `1`, expected a boolean")},
      {"null for a required text", "get_server", {{"id", nullptr}},
       invalid("get_server", "id", "invalid type: null, expected a string")},
      {"object for a text", "get_server", {{"id", json::object()}},
       invalid("get_server", "id", "invalid type: map, expected a string")},
      {"limit as text", "get_server_logs", {{"serverId", "a"}, {"limit", "3"}},
       invalid("get_server_logs", "limit", "invalid type: string \"3\", expected i64")},
      {"limit with an exponent", "get_server_logs", {{"serverId", "a"}, {"limit", json::parse("1e3")}},
       invalid("get_server_logs", "limit", "invalid type: floating point `1000.0`, expected i64")},
      {"limit over the signed range", "get_server_logs",
       {{"serverId", "a"}, {"limit", json::parse("18446744073709551615")}},
       invalid("get_server_logs", "limit", "invalid value: integer `18446744073709551615`, expected i64")},
      {"limit a flag", "get_server_logs", {{"serverId", "a"}, {"limit", true}},
       invalid("get_server_logs", "limit", "invalid type: boolean `true`, expected i64")},
      {"setupKey as a number", "set_local_credential", {{"username", "u"}, {"password", "p"}, {"setupKey", 5}},
       invalid("set_local_credential", "setupKey", "invalid type: integer `5`, expected a string")},
      {"login payload without password", "login", {{"payload", {{"username", "u"}}}},
       invalid("login", "payload", "missing field `password`")},
      {"login payload with a numeric code", "login",
       {{"payload", {{"username", "u"}, {"password", "p"}, {"totpCode", 123456}}}},
       invalid("login", "payload", "invalid type: integer `123456`, expected a string")},
      {"login payload as a short array", "login", {{"payload", {"u", "p"}}},
       invalid("login", "payload", "invalid length 2, expected struct LoginPayload with 3 elements")},
      {"bug report without severity", "submit_bug_report", {{"payload", {{"title", "t"}, {"description", "d"}}}},
       invalid("submit_bug_report", "payload", "missing field `severity`")},
      {"bug report with a numeric os", "submit_bug_report",
       {{"payload", {{"title", "t"}, {"description", "d"}, {"severity", "s"}, {"os", 1}}}},
       invalid("submit_bug_report", "payload", "invalid type: integer `1`, expected a string")},
      {"arguments not an object", "get_server", json::array({"a"}), missing("get_server", "id")},
      {"first failing argument wins", "update_server_install_path", {{"path", 5}},
       missing("update_server_install_path", "id")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = call(c.command, c.args);
    ASSERT_TRUE(result.taken);
    // The answer is optional, and an empty one is unequal to every expected text, so a timeout
    // fails here as well.
    EXPECT_EQ(result.answer, rejected(c.expected));
  }
}

// An argument that decodes leaves the answer to the body: absent and null optionals, and extra keys,
// give exactly the answer of the plain call.
TEST_F(DispatcherTest, OptionalAndExtraKeysGiveThePlainAnswer) {
  struct Case {
    std::string command;
    json plain;
    std::vector<json> same;
  };
  // Each command runs at least twice in a case, so its body must give the same answer when
  // repeated with nothing changed in between.
  const std::vector<Case> cases = {
      {"get_server_logs", {{"serverId", "a"}}, {{{"serverId", "a"}, {"limit", nullptr}}}},
      {"set_local_credential", {{"username", std::string(70, 'u')}, {"password", "p"}},
       {{{"username", std::string(70, 'u')}, {"password", "p"}, {"setupKey", nullptr}}}},
      {"get_setting", {{"key", "auto_refresh"}}, {{{"key", "auto_refresh"}, {"value", 1}, {"extra", {1, 2}}}}},
      {"get_server", {{"id", "nope"}}, {{{"id", "nope"}, {"path", "/tmp"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto plain = call(c.command, c.plain);
    ASSERT_TRUE(plain.answer);
    // Without this check, two equal decoding errors would pass as equal answers.
    EXPECT_EQ(plain.answer->text.find("invalid args"), std::string::npos) << plain.answer->text;
    for (const auto& args : c.same) {
      SCOPED_TRACE(args.dump());
      EXPECT_EQ(call(c.command, args).answer, plain.answer);
    }
  }
}

TEST_F(DispatcherTest, BodiesAnswerThroughTheResolver) {
  // The bodies run their gates, so a session has to exist first. The setting must be written
  // before it is read, and it comes back as the JSON string "true" with its quotes, not as a
  // boolean. A rejection is plain text without JSON quotes, and the role setting is denied even to
  // an owner.
  sign_in("owner");
  EXPECT_EQ(call("set_setting", json{{"key", "auto_refresh"}, {"value", "true"}}).answer, (Answer{true, "null", {}}));
  EXPECT_EQ(call("get_setting", json{{"key", "auto_refresh"}}).answer, (Answer{true, "\"true\"", {}}));
  EXPECT_EQ(call("get_setting", json{{"key", "launcher_local_role"}}).answer, rejected("Access denied"));
  EXPECT_EQ(call("list_profiles", json{{"serverId", "a"}}).answer, (Answer{true, "[]", {}}));
}

// The task of an asynchronous command answers after invoke_handler has returned: the answer is held
// until the test has seen the return.
TEST_F(DispatcherTest, AsynchronousErrorsArriveFromTheTask) {
  // call() does not fit here, because the flag has to be set between the return of invoke_handler
  // and the wait for the answer.
  std::mutex m;
  std::condition_variable cv;
  bool returned = false;
  bool saw_return = false;
  auto inbox = std::make_shared<Inbox>();
  Invocation invocation{"launch_server", json::object(), std::make_unique<RecordingResolver>(inbox, [&] {
                          std::unique_lock lock(m);
                          // If the command answered inside invoke_handler, this wait would block
                          // the very return it waits for and end false after 5 s. That is shorter
                          // than the 10 s wait below, so the answer still arrives and saw_return
                          // tells what happened.
                          saw_return = cv.wait_for(lock, 5s, [&] { return returned; });
                        })};
  EXPECT_TRUE(invoke_handler(invocation));
  {
    // The flag changes under the mutex the hook waits with, so the hook cannot check it, miss the
    // change and then sleep through the notification.
    std::lock_guard lock(m);
    returned = true;
  }
  cv.notify_all();
  auto answer = inbox->wait_first(10s);
  ASSERT_TRUE(answer);
  // Readable without m: the hook wrote it before pushing the answer, and the inbox's mutex orders
  // that write before this read.
  EXPECT_TRUE(saw_return);
  EXPECT_EQ(*answer, rejected(missing("launch_server", "id")));
  EXPECT_NE(answer->thread, std::this_thread::get_id());
}

// Two asynchronous calls run at the same time: each answer waits until the other call is answering too.
TEST_F(DispatcherTest, AsynchronousCallsRunConcurrently) {
  std::mutex m;
  std::condition_variable cv;
  int answering = 0;
  bool both = true;
  // The first task to arrive waits with the count at 1 and gives up m while it sleeps; the second
  // raises it to 2 and wakes it. If tasks ran one after the other, the first would time out after
  // 5 s and clear the flag.
  auto meet = [&] {
    std::unique_lock lock(m);
    ++answering;
    cv.notify_all();
    if (!cv.wait_for(lock, 5s, [&] { return answering == 2; })) both = false;
  };
  auto first = std::make_shared<Inbox>();
  auto second = std::make_shared<Inbox>();
  // Numeric ids fail while decoding, so no server is launched, and 1 and 2 keep the two rejections
  // apart.
  Invocation a{"launch_server", json{{"id", 1}}, std::make_unique<RecordingResolver>(first, meet)};
  Invocation b{"launch_server", json{{"id", 2}}, std::make_unique<RecordingResolver>(second, meet)};
  ASSERT_TRUE(invoke_handler(a));
  ASSERT_TRUE(invoke_handler(b));
  auto answer_a = first->wait_first(10s);
  auto answer_b = second->wait_first(10s);
  ASSERT_TRUE(answer_a && answer_b);
  EXPECT_TRUE(both);
  // Both tasks are inside the hook at once, so they must be on different threads.
  EXPECT_NE(answer_a->thread, answer_b->thread);
  EXPECT_EQ(*answer_a, rejected(invalid("launch_server", "id", "invalid type: integer `1`, expected a string")));
}

}  // namespace
}  // namespace quilm::app
