/*
 * PageScripts collects events and answers and hands them over as one script per take(), asking its
 * callback to schedule a delivery when a batch begins. The tests parse that script back into its
 * items to check content, order and the number of schedule requests. One test writes from a second
 * thread while the first keeps taking batches.
 */
#include "shell/page_scripts.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quilm::shell {
namespace {

using nlohmann::json;

// The part before "&&" makes the script do nothing on a page where the shell object does not
// exist.
constexpr std::string_view kPrefix = "window.__QUILM_SHELL__&&window.__QUILM_SHELL__.deliver(";

// The items of one delivered script.
json items_of(const std::string& script) {
  EXPECT_TRUE(script.starts_with(kPrefix)) << script;
  EXPECT_TRUE(script.ends_with(");")) << script;
  // Drops the prefix and the closing ");", which is the 2, and leaves the JSON array of items.
  return json::parse(script.substr(kPrefix.size(), script.size() - kPrefix.size() - 2));
}

TEST(PageScripts, OneBatchPerScheduleInTheOrderTold) {
  int scheduled = 0;
  PageScripts scripts([&] { ++scheduled; });
  EXPECT_EQ(scripts.take(), "");

  scripts.event("server-log-a", R"("first")");
  scripts.answer("7", true, R"({"ok":1})");
  scripts.event("server-log-a", R"("quote \" and </script>")");
  scripts.answer("8", false, "Server 'x' not found");
  // Four items cause one request, since a batch was already pending after the first. Taking the
  // batch arms the callback again, so the next event raises the count to 2.
  EXPECT_EQ(scheduled, 1);
  EXPECT_EQ(items_of(scripts.take()), json::parse(R"([
    ["event", "server-log-a", "\"first\""],
    ["answer", 7, true, "{\"ok\":1}"],
    ["event", "server-log-a", "\"quote \\\" and </script>\""],
    ["answer", 8, false, "Server 'x' not found"]
  ])"));
  EXPECT_EQ(scripts.take(), "");

  scripts.event("tick", "1");
  EXPECT_EQ(scheduled, 2);
  EXPECT_EQ(items_of(scripts.take()), json::parse(R"([["event", "tick", "1"]])"));
}

TEST(PageScripts, LinesFromAnotherThreadKeepTheirOrderAcrossBatches) {
  PageScripts scripts([] {});
  constexpr int kLines = 5000;
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) scripts.event("server-log-a", std::to_string(i));
    written = true;
  });
  std::vector<int> seen;
  for (bool last = false; !last;) {
    // The flag is read before take(). If it is already set, every line was written earlier and
    // this take collects the remainder; reading it afterwards could end the loop with lines still
    // waiting.
    last = written;
    const std::string script = scripts.take();
    if (script.empty()) continue;
    for (const auto& item : items_of(script)) seen.push_back(std::stoi(item[2].get<std::string>()));
  }
  writer.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[i], i);
}

}  // namespace
}  // namespace quilm::shell
