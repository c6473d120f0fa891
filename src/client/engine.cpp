/*
 * Maps free-form engine names to canonical ids and looks up the Steam row of an id; both are
 * linear searches through constant tables.
 */
#include "client/engine.h"

#include <algorithm>
#include <utility>

#include "base/lower_case.h"

namespace quilm::client {
namespace {

// Prefix -> canonical id; the first row that matches wins, so the order matters.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kAliases = {{
    {"minecraft", "minecraft"},
    {"fivem", "fivem"},
    {"gmod", "gmod"},
    {"garrysmod", "gmod"},
    {"rust", "rust"},
    {"ark", "ark"},
    {"vrising", "vrising"},
    {"v-rising", "vrising"},
    {"palworld", "palworld"},
    {"valheim", "valheim"},
    {"7dtd", "7dtd"},
    {"sons-of-the-forest", "sons-of-the-forest"},
    {"the-forest", "forest"},
    {"forest", "forest"},
}};

}  // namespace

std::string canonical_engine(std::string_view name) {
  std::string lowered = base::unicode_lower(name);
  // "Garry's Mod" becomes "garry's mod", which begins with no prefix because of the apostrophe,
  // and so comes back in that form.
  for (const auto& [prefix, id] : kAliases) {
    if (lowered.starts_with(prefix)) return std::string(id);
  }
  return lowered;
}

// The pointer goes into a constant table and stays valid for the whole run.
const EngineInfo* find_steam_engine(std::string_view id) {
  auto row = std::ranges::find(kSteamEngines, id, &EngineInfo::id);
  return row == kSteamEngines.end() ? nullptr : &*row;
}

}  // namespace quilm::client
