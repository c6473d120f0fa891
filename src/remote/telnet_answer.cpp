/*
 * Separates a console's answer from the log lines mixed into it. The beginning of each line is
 * held in head_ until it matches or breaks the log pattern; the rest of the line is then dropped
 * or appended to kept_ in larger pieces. This state carries over between feed calls, so a line may
 * be split at any byte.
 */
#include "remote/telnet_answer.h"

#include <array>
#include <optional>

#include "base/utf8.h"
#include "remote/text.h"

namespace quilm::remote {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

LogLineHead sdtd_log_line_head(std::string_view head) {
  // "2024-05-01T12:00:00 " (d: a digit), then the uptime "123.456 ", then the level and a blank.
  constexpr std::string_view kStamp = "dddd-dd-ddTdd:dd:dd ";
  std::size_t i = 0;
  for (const char expected : kStamp) {
    if (i == head.size()) return LogLineHead::undecided;
    const char c = head[i++];
    // A 'd' in the pattern stands for any digit; every other character has to match itself.
    if (expected == 'd' ? !is_digit(c) : c != expected) return LogLineHead::no;
  }
  const auto number_then = [&](char end) -> std::optional<LogLineHead> {
    const std::size_t first = i;
    while (i < head.size() && is_digit(head[i])) ++i;
    // More digits may still come, so running out of text here decides nothing.
    if (i == head.size()) return LogLineHead::undecided;
    if (i == first || head[i] != end) return LogLineHead::no;
    ++i;
    return std::nullopt;
  };
  if (auto decided = number_then('.')) return *decided;
  if (auto decided = number_then(' ')) return *decided;
  const std::string_view rest = head.substr(i);
  constexpr std::array<std::string_view, 4> kLevels{"INF ", "WRN ", "ERR ", "EXC "};
  for (const auto level : kLevels) {
    // With less than a whole level, the level has to start with what is there: "IN" or an empty
    // rest stays undecided, "IX" is a no.
    if (rest.size() >= level.size() ? rest.starts_with(level) : level.starts_with(rest)) {
      return rest.size() >= level.size() ? LogLineHead::yes : LogLineHead::undecided;
    }
  }
  return LogLineHead::no;
}

bool TelnetAnswer::feed(std::string_view bytes) {
  const std::size_t before = kept_.size();
  while (!bytes.empty()) {
    if (bytes.front() == '\0') {
      bytes.remove_prefix(1);
      continue;
    }
    if (line_ == Line::kept || line_ == Line::dropped) {
      // Up to the line's end (or a NUL), as one piece.
      std::size_t end = bytes.find_first_of(std::string_view("\n\0", 2));
      const bool line_ends = end != std::string_view::npos && bytes[end] == '\n';
      if (end == std::string_view::npos) end = bytes.size();
      // The newline goes with its line, so a piece has at least one byte and the loop advances.
      if (line_ends) ++end;
      if (line_ == Line::kept) kept_.append(bytes.substr(0, end));
      if (line_ends) line_ = Line::start;
      bytes.remove_prefix(end);
      continue;
    }
    if (line_ == Line::start) {
      head_.clear();
      line_ = Line::undecided;
    }
    const char c = bytes.front();
    bytes.remove_prefix(1);
    head_ += c;
    if (c == '\n') {  // a line that ended before it could be a log line
      kept_ += head_;
      line_ = Line::start;
      continue;
    }
    switch (sdtd_log_line_head(head_)) {
      case LogLineHead::yes:
        line_ = Line::dropped;
        break;
      case LogLineHead::no:
        // The held bytes are part of the answer: "20 players" is decided at the blank, when head_
        // is "20 ".
        kept_ += head_;
        line_ = Line::kept;
        break;
      case LogLineHead::undecided:
        break;
    }
  }
  return kept_.size() > before;
}

std::string TelnetAnswer::text() const {
  std::string all = kept_;
  // Held bytes show up here although feed and size do not count them yet.
  if (line_ == Line::undecided) all += head_;
  return trim_end_white_space(base::utf8_lossy(all));
}

}  // namespace quilm::remote
