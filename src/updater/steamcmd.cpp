/*
 * Pure text parsing: one function scans a manifest line by line, the other picks what to quote
 * from a run's output.
 */
#include "updater/steamcmd.h"

#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/lower_case.h"
#include "base/utf8.h"

namespace quilm::updater {

std::optional<std::string> read_build_id(std::string_view manifest) {
  while (!manifest.empty()) {
    auto newline = manifest.find('\n');
    auto line = base::trim_white_space(manifest.substr(0, newline));
    manifest = newline == std::string_view::npos ? std::string_view() : manifest.substr(newline + 1);
    // Only the key search uses the lowered copy; the value keeps its own case.
    const std::string lower = base::ascii_lower(line);
    if (lower.find("\"buildid\"") == std::string::npos) continue;
    // Takes the text between the last two quotes: `"buildid" "123"` gives 123.
    auto last = line.rfind('"');
    // A quote at position 0 has none before it, and `last - 1` would wrap around.
    if (last == std::string_view::npos || last == 0) continue;
    auto before = line.rfind('"', last - 1);
    if (before == std::string_view::npos) continue;
    auto value = base::trim_white_space(line.substr(before + 1, last - before - 1));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::string steamcmd_failure_detail(std::string_view err, std::string_view out) {
  if (!err.empty()) return std::string(err);
  const std::vector<std::string_view> all = base::lines_of(out);
  std::vector<std::string_view> lines;
  // Collected from the end, then reversed below: of 7 non-blank lines, 3 to 7 remain in order.
  for (auto it = all.rbegin(); it != all.rend() && lines.size() < kSteamCmdQuotedLines; ++it) {
    if (!base::trim_white_space(*it).empty()) lines.push_back(*it);
  }
  std::string detail;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!detail.empty()) detail += '\n';
    detail += *it;
  }
  return detail;
}

}  // namespace quilm::updater
