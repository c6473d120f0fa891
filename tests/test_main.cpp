#include <gtest/gtest.h>

#include "core/panic.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  quilm::core::install_terminate_handler();
  return RUN_ALL_TESTS();
}
