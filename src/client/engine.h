#pragma once
// Engine names: the canonical engine id of any name, and the Steam games that detection looks for.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quilm::client {

// Lower-cases the name fully (Unicode) and maps it by the first alias prefix it begins with; a name that
// begins with none comes back lower-cased. Nothing is trimmed: "GarrysMod" -> "gmod", "arkham" -> "ark".
std::string canonical_engine(std::string_view name);

// A game installed through Steam: its engine id and its folder under steamapps/common of a library.
struct EngineInfo {
  std::string_view id;
  std::uint64_t steam_app_id;
  std::string_view folder;
};

inline constexpr std::array<EngineInfo, 7> kSteamEngines = {{
    {"ark", 346110, "ARK"},
    {"vrising", 1604030, "VRising"},
    {"palworld", 2394010, "Palworld"},
    {"valheim", 892970, "Valheim"},
    {"7dtd", 251570, "7 Days To Die"},
    {"gmod", 4000, "GarrysMod"},
    {"forest", 242760, "The Forest"},
}};

// The row whose id equals `id` exactly (the caller lower-cases); null when there is none.
const EngineInfo* find_steam_engine(std::string_view id);

}  // namespace quilm::client
