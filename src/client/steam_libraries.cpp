/*
 * Finds a path in the library folders Steam lists. The list file is read line by line for its path
 * values, not parsed as nested blocks; the values become folders, checked for existence and
 * duplicates, and the search then tries them in that order with the root first. The file is read
 * again for each search, and nothing is kept between calls.
 */
#include "client/steam_libraries.h"

#include <algorithm>

#include "base/file.h"
#include "base/utf8.h"

namespace quilm::client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kPathKey = "\"path\"";

// Every pair of backslashes as one, left to right.
std::string unescape_backslashes(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    out.push_back(value[i]);
    // The second backslash of a pair is skipped, so it cannot begin another pair: four become two,
    // and three become two as well.
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') ++i;
  }
  return out;
}

std::optional<std::string> path_value(std::string_view line) {
  line = base::trim_white_space(line);
  while (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  if (!line.starts_with(kPathKey)) return std::nullopt;
  line.remove_prefix(kPathKey.size());
  const auto open = line.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = line.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return unescape_backslashes(line.substr(open + 1, close - open - 1));
}

// False when the comparison fails with an error, so such a candidate is kept as a new folder.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

}  // namespace

std::vector<std::string> library_path_values(std::string_view vdf_text) {
  std::vector<std::string> values;
  while (!vdf_text.empty()) {
    const auto end = vdf_text.find('\n');
    std::string_view line = vdf_text.substr(0, end);
    // Takes the newline along with the line; without one, the rest is the last line and the loop
    // ends.
    vdf_text.remove_prefix(end == std::string_view::npos ? vdf_text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto value = path_value(line)) values.push_back(std::move(*value));
  }
  return values;
}

std::vector<fs::path> steam_libraries(const fs::path& root) {
  std::vector<fs::path> libraries{root};
  const auto text = base::read_whole_file(root / "steamapps" / "libraryfolders.vdf");
  if (!text || !base::is_utf8(*text)) return libraries;
  for (fs::path candidate : library_path_values(*text)) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    // Checked against the root and all the folders accepted so far, so a folder listed twice is
    // searched once.
    if (std::ranges::any_of(libraries, [&](const fs::path& known) { return same_folder(known, candidate); })) {
      continue;
    }
    libraries.push_back(std::move(candidate));
  }
  return libraries;
}

std::optional<fs::path> find_in_steam_libraries(const fs::path& root, const fs::path& relative) {
  for (const auto& library : steam_libraries(root)) {
    auto candidate = library / relative;
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace quilm::client
