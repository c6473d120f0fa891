/*
 * Runs built programs as child processes and judges them by exit code, output and the files they
 * leave. One test starts the probe on a virtual display and compares its JSON report with the
 * expected values; the other starts the application with no display and expects a failure with a
 * crash report. Both point the home and data folders into a fresh temporary folder, so neither
 * reads or changes the user's own.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quilm::shell {
namespace {

using nlohmann::json;

// The real window under Xvfb with a page that calls through the bridge and reports what it saw.
TEST(WindowBridge, PageReachesTheBackEndOnlyThroughTheBridge) {
  if (!std::filesystem::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  testing::TempDir home;
  testing::ProcessOptions options;
  options.env["HOME"] = home.path().string();
  options.env["XDG_DATA_HOME"] = (home / "data").string();
  options.env["XDG_CACHE_HOME"] = (home / "cache").string();
  options.env["XDG_RUNTIME_DIR"] = std::nullopt;
  // The page's own waits add up to about five seconds at worst, so the rest is room for a slow
  // start.
  options.timeout = std::chrono::milliseconds(60000);
  // The -a option picks a free display number, so parallel runs do not collide. The screen is
  // larger than the 1400 by 900 window expected below.
  auto result = testing::run_process(
      {"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", testing::built_program("tests/quilm_shell_probe")}, options);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  ASSERT_TRUE(result.out.starts_with("setup\n")) << result.out;
  // Skips the six characters of "setup\n". With exceptions off, bad JSON gives a discarded value,
  // which the next check reports together with the output.
  const json seen = json::parse(result.out.substr(6), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << result.out << result.err;
  const json expected = {
      {"inline", "script-src-elem"},  // the security policy came with the page
      {"echo", {{"a", 1}}},
      {"afterMalformed", {{"c", 3}}},
      {"fail", "rejected:Server 'x' not found"},
      {"async", {{"b", 2}}},
      {"unknown", "rejected:Command no_such_command not found"},
      {"fs", "rejected:fs.read_file not allowed"},
      {"http", "rejected:http.fetch not allowed"},
      {"exit", "rejected:process.exit not allowed"},
      {"file", "rejected:Not allowed to open url file:///etc/passwd"},
      {"version", "0.1.6"},
      {"title", "QUILM"},
      {"decorated", false},
      {"size", {{"width", 1400}, {"height", 900}}},
      {"answersWhileBlocked", true},
      {"ticks", {1, 2, 3, 4, 5}},
      {"ticksInOrder", true},
      {"closeRequested", true},
      {"location", "quilm://localhost/"},
      {"background", "rgb(6, 7, 10)"},
  };
  // A missing key reads as null and fails under its own name while the other keys are still
  // compared. Extra keys in the report are ignored.
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(seen.value(key, json()), value) << key;
}

}  // namespace
}  // namespace quilm::shell

namespace quilm::shell {
namespace {

// The message is looked for twice, on stderr and in the report file under the data folder set
// here. That folder is new, so a report found there comes from this run.
TEST(Run, WithoutADisplayBuildingTheApplicationPanics) {
  testing::TempDir home;
  testing::ProcessOptions options;
  options.env["DISPLAY"] = std::nullopt;
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  options.env["HOME"] = home.path().string();
  options.env["XDG_DATA_HOME"] = (home / "data").string();
  auto result = testing::run_process({testing::built_program("quilm")}, options);
  EXPECT_FALSE(result.exit_code == 0);
  EXPECT_NE(result.err.find("error while running QUILM: "), std::string::npos) << result.err;
  const auto crashes = home / "data" / "QUILM" / "crashes";
  ASSERT_TRUE(std::filesystem::exists(crashes));
  const auto report = std::filesystem::directory_iterator(crashes)->path();
  EXPECT_NE(testing::read_file(report).find("message: error while running QUILM: "), std::string::npos);
}

}  // namespace
}  // namespace quilm::shell
