#include "keeper/console_lines.h"

#include <algorithm>

#include "base/utf8.h"

namespace quilm::keeper {

std::string ConsoleLineSplitter::take_line() {
  if (line_.size() > max_) {
    line_.resize(base::utf8_prefix(line_, max_).size());
    line_.append(kTruncatedLineMark);
  }
  std::string line = base::is_utf8(line_) ? std::move(line_) : base::utf8_lossy(line_);
  line_.clear();
  return line;
}

std::vector<std::string> ConsoleLineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const auto lf = bytes.find('\n');
    if (!dropping_) {
      // Room for one carriage return more than the limit: it may belong to the line feed.
      line_.append(bytes.substr(0, std::min(lf, max_ + 2 - line_.size())));
      if (line_.size() == max_ + 2) {
        lines.push_back(take_line());
        dropping_ = true;
      }
    }
    if (lf == std::string_view::npos) break;
    bytes.remove_prefix(lf + 1);
    if (dropping_) {
      dropping_ = false;
      continue;
    }
    // A carriage return goes only with the line feed after it.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    lines.push_back(take_line());
  }
  return lines;
}

std::optional<std::string> ConsoleLineSplitter::finish() {
  if (line_.empty()) return std::nullopt;
  return take_line();
}

}  // namespace quilm::keeper
