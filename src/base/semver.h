#pragma once
// Semantic versions (MAJOR.MINOR.PATCH with optional pre-release and build parts) and their precedence.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::base {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
  std::string build;                     // ignored by precedence
};

// Strict reading: three numbers without leading zeros, then "-" and identifiers of [0-9A-Za-z-] (numeric
// ones without leading zeros), then "+" and build identifiers. No "v" prefix, no white space.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers, then a release above its pre-releases, then identifier by identifier (numeric
// below alphanumeric, numbers by value, text by ASCII order, a shorter list below a longer one).
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace quilm::base
