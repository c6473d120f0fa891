#pragma once
// Conformance data from elsewhere, in ../shared/testdata beside the project. A test whose file is absent
// skips, saying why; under CI (CI set to anything but "", "0" or "false") the data is expected and its
// absence fails the test.

#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

namespace quilm::testing {

std::filesystem::path shared_testdata(std::string_view name);
bool shared_testdata_expected();

}  // namespace quilm::testing

// In a test body: skips (or, under CI, fails) the test when `path` does not exist.
#define QUILM_NEED_SHARED_TESTDATA(path)                                                                  \
  do {                                                                                                  \
    if (!std::filesystem::exists(path)) {                                                               \
      if (::quilm::testing::shared_testdata_expected()) FAIL() << "no " << (path) << " (expected in CI)"; \
      GTEST_SKIP() << "no " << (path) << " (shared test data absent)";                                  \
    }                                                                                                   \
  } while (false)
