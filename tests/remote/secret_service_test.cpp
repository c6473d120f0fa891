// The Secret Service store seen from separate processes: an unreachable bus, and entries that outlive
// the process that wrote them.
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quilm::platform {
namespace {

// Runs the helper program once in a process of its own and returns its output and exit code. The
// 20 second limit replaces whatever timeout the caller's options hold; the options are a copy, so
// the caller's stay as they were.
testing::ProcessResult probe(const std::vector<std::string>& args, testing::ProcessOptions options = {}) {
  std::vector<std::string> argv{testing::built_program("tests/quilm_credential_probe")};
  argv.insert(argv.end(), args.begin(), args.end());
  options.timeout = std::chrono::seconds(20);
  return testing::run_process(argv, options);
}

TEST(SecretServiceUnreachable, ReadAndWriteReportNoAccess) {
  testing::TempDir dir;
  testing::ProcessOptions options;
  // The temporary directory is new and nothing creates a socket in it, so connecting to this
  // address fails whether or not the machine has a session bus.
  options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
  for (const auto& args : {std::vector<std::string>{"read", "quilm-rcon", "mc"},
                           std::vector<std::string>{"write", "quilm-rcon", "mc", "pw"}}) {
    const auto result = probe(args, options);
    // The helper exits with 0 even when the store fails; the failure is told by the "error "
    // prefix on standard output.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("error Couldn't access platform secure storage: ")) << result.out;
  }
  // The limits are checked before the bus is asked.
  const auto result = probe({"write", "quilm-rcon", "mc", std::string(1281, 'a')}, options);
  EXPECT_EQ(result.out, "error Attribute 'password' is longer than platform limit of 2560 chars\n");
}

TEST(SecretServiceEntries, OutliveTheWritingProcess) {
  // Needs a running service, which build machines often lack, so the test is skipped there instead
  // of failing.
  if (auto available = secret_service_available(); !available) {
    GTEST_SKIP() << "no Secret Service reachable: " << available.error();
  }
  std::random_device random;
  // A random account of 16 hex digits keeps the first read at "none", even though entries persist
  // between runs and others may use the same service name.
  const std::string account = fmt::format("probe-{:08x}{:08x}", random(), random());
  EXPECT_EQ(probe({"read", "quilm-rcon", account}).out, "none\n");
  // Writer and reader are separate processes, so the value read next can only come from the
  // service, not from a cache in memory. The second write must replace the entry rather than add
  // another beside it.
  EXPECT_EQ(probe({"write", "quilm-rcon", account, "s3cret"}).out, "ok\n");
  EXPECT_EQ(probe({"read", "quilm-rcon", account}).out, "value s3cret\n");
  EXPECT_EQ(probe({"write", "quilm-rcon", account, "changed"}).out, "ok\n");
  EXPECT_EQ(probe({"read", "quilm-rcon", account}).out, "value changed\n");
}

}  // namespace
}  // namespace quilm::platform
