#pragma once
// Console output split into lines, as the capture of a local launch stores and sends them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::keeper {

// Longer lines keep their first bytes up to this size, followed by kTruncatedLineMark.
inline constexpr std::size_t kMaxConsoleLineBytes = 64 * 1024;
inline constexpr std::string_view kTruncatedLineMark = " \u2026[line truncated]";

// Bytes up to a line feed make a line; the line feed and then one carriage return directly before it are
// removed. A line that is not UTF-8 comes out with U+FFFD in place of its bad bytes, so the output of a
// server never stops being drained. A line longer than the limit comes out as soon as that is known, cut
// at a character boundary and marked; the rest of it up to its line feed is dropped without being kept.
class ConsoleLineSplitter {
 public:
  explicit ConsoleLineSplitter(std::size_t max_line_bytes = kMaxConsoleLineBytes) : max_(max_line_bytes) {}

  // The lines that the bytes complete, in order; the rest waits for more bytes.
  std::vector<std::string> feed(std::string_view bytes);
  // At the end of the stream: the unfinished last line, when there is one.
  std::optional<std::string> finish();

 private:
  std::string take_line();

  std::size_t max_;
  std::string line_;
  bool dropping_ = false;  // the rest of a cut line
};

}  // namespace quilm::keeper
