#include "shell/relaunch.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quilm::shell {
namespace {

namespace fs = std::filesystem;

testing::ProcessResult run_fixture(const testing::TempDir& state, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{testing::built_program("tests/quilm_relaunch_fixture"), state.path().string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  testing::ProcessOptions options;
  options.env["QUILM_RELAUNCH_MARK"] = "kept";
  return testing::run_process(argv, options);
}

// The new instance gets the same arguments and environment, and no descriptor above standard error.
TEST(Relaunch, StartsTheNewInstanceThenExits) {
  testing::TempDir state;
  const auto run = run_fixture(state, {});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string expected = "args: " + state.path().string() + "; fd 7: closed; mark: kept";
  for (int i = 0; i < 200 && testing::read_file(state / "result") != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(testing::read_file(state / "result"), expected);
}

// A restart that cannot start the new instance leaves this one running and says why.
TEST(Relaunch, MissingExecutableFailsWithoutExiting) {
  testing::TempDir state;
  const auto run = run_fixture(state, {"missing"});
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_EQ(testing::read_file(state / "result"), "Restart failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quilm::shell
