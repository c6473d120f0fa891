#include <gtest/gtest.h>

#include "core/panic.h"
#include "support/subprocess.h"

namespace {

// Servers that a test launched and left running end with the test program, keepers and all.
class KeeperCleanup : public testing::Environment {
 public:
  void TearDown() override { quilm::testing::kill_own_keepers(); }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  quilm::core::install_terminate_handler();
  testing::AddGlobalTestEnvironment(new KeeperCleanup);
  return RUN_ALL_TESTS();
}
