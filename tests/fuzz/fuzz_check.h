#pragma once
// What the fuzz targets share: the input as text and a property check that ends the run like a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace quilm::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its first line feed: (before, after); all of it is `before` when there is none.
inline std::pair<std::string_view, std::string_view> split_first_line(std::string_view input) {
  auto lf = input.find('\n');
  if (lf == std::string_view::npos) return {input, {}};
  return {input.substr(0, lf), input.substr(lf + 1)};
}

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
  std::abort();
}

}  // namespace quilm::fuzz

#define QUILM_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::quilm::fuzz::property_failed(#condition, __FILE__, __LINE__))
