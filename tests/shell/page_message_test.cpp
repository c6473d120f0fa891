// The page's messages as the window's script-message handler hands them over.

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/window_state.h"

namespace quilm::shell {
namespace {

using nlohmann::json;

constexpr std::string_view kPrefix = "window.__QUILM_SHELL__&&window.__QUILM_SHELL__.deliver(";

// What the shell has told the page so far, as the delivered items.
json told(App::State& state) {
  const std::string script = state.scripts.take();
  if (script.empty()) return json::array();
  return json::parse(script.substr(kPrefix.size(), script.size() - kPrefix.size() - 2));
}

std::string deep_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A message nested 100,000 deep used to end the process; now its call is rejected when its id could be read
// ahead of the depth, and the command never runs.
TEST(PageMessage, DeepMessagesAreRefused) {
  const struct {
    const char* name;
    std::string text;
    json told;
  } cases[] = {
      {"deep arguments", R"({"id":7,"kind":"cmd","name":"list_servers","args":)" + deep_arrays(100000) + "}",
       json::parse(R"([["answer",7,false,"invalid message: recursion limit exceeded"]])")},
      {"deep operation arguments", R"({"id":8,"kind":"op","name":"app.version","args":{"a":)" + deep_arrays(100000) + "}}",
       json::parse(R"([["answer",8,false,"invalid message: recursion limit exceeded"]])")},
      {"no id before the depth", R"({"args":)" + deep_arrays(100000) + R"(,"id":9,"name":"list_servers"})",
       json::array()},
      {"deep message", deep_arrays(100000), json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App::State state;
    bool invoked = false;
    state.handler = [&](core::Invocation&) { return invoked = true; };
    receive_page_message(&state, c.text);
    EXPECT_EQ(told(state), c.told);
    EXPECT_FALSE(invoked);
  }
}

TEST(PageMessage, CommandsReachTheHandlerWithTheirArguments) {
  App::State state;
  std::promise<std::pair<std::string, json>> seen;
  state.handler = [&](core::Invocation& invocation) {
    invocation.resolver->resolve("\"done\"");
    seen.set_value({invocation.command, invocation.args.value_or(nullptr)});
    return true;
  };
  receive_page_message(&state, R"({"id":3,"kind":"cmd","name":"get_server","args":{"id":"mc","deep":[[1]]}})");
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::pair<std::string, json>{"get_server", json::parse(R"({"id":"mc","deep":[[1]]})")}));
  EXPECT_EQ(told(state), json::parse(R"([["answer",3,true,"\"done\""]])"));
}

}  // namespace
}  // namespace quilm::shell
