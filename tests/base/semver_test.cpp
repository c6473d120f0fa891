#include "base/semver.h"

#include <gtest/gtest.h>

namespace quilm::base {
namespace {

TEST(SemVer, Reading) {
  for (const char* good : {"0.1.6", "1.0.0-alpha.1", "1.0.0+build.7", "1.0.0-rc-1+x.y", "10.20.30"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(parse_semver(good));
  }
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                          " 1.2.3", "1.2.3 ", "1.2.x", "1.2.3-a_b", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_semver(bad));
  }
}

TEST(SemVer, Precedence) {
  // Each entry ranks below the next.
  const char* order[] = {"0.1.5",      "0.1.6-alpha",  "0.1.6-alpha.1", "0.1.6-alpha.beta",
                         "0.1.6-beta", "0.1.6-beta.2", "0.1.6-beta.11", "0.1.6-rc.1",
                         "0.1.6",      "0.1.10",       "0.2.0",         "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    SCOPED_TRACE(std::string(order[i]) + " < " + order[i + 1]);
    const auto a = parse_semver(order[i]), b = parse_semver(order[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compare_semver(*a, *b), std::strong_ordering::less);
    EXPECT_EQ(compare_semver(*b, *a), std::strong_ordering::greater);
  }
  EXPECT_EQ(compare_semver(*parse_semver("0.1.6+a"), *parse_semver("0.1.6+b")), std::strong_ordering::equal);
}

}  // namespace
}  // namespace quilm::base
