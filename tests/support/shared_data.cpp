/*
 * Locates test data under a folder fixed at compile time and reads CI on each call to tell whether
 * absence is an error.
 */
#include "support/shared_data.h"

#include <cstdlib>
#include <string>

namespace quilm::testing {

std::filesystem::path shared_testdata(std::string_view name) {
  return std::filesystem::path(QUILM_SHARED_DIR) / "testdata" / name;
}

bool shared_testdata_expected() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string value(ci);
  return !value.empty() && value != "0" && value != "false";
}

}  // namespace quilm::testing
