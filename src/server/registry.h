#pragma once
// The server catalogue in memory: a set-once, reader-writer-locked map from the name listed in
// servers/manifest.json to that server's definition. Readers get copies; only the install-path
// command and the panel overlay change entries afterwards.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/definitions.h"

namespace quilm::server {

struct RegistryKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Catalogue name -> definition. Lookups take a string_view and compare bytes exactly.
using RegistryMap = std::unordered_map<std::string, ServerConfig, RegistryKeyHash, std::equal_to<>>;

// Reads `resource_dir`/servers/manifest.json and every definition it lists. A listed file that is
// missing, unreadable, not UTF-8 or not one valid definition is left out, as is a name that would
// leave the catalogue folder (a path separator, "." or ".."). Errors:
//   "reading manifest at {path}: {os error}", the JSON reader's error, "manifest.servers is not an array".
std::expected<RegistryMap, std::string> read_server_catalogue(const std::filesystem::path& resource_dir);

// Reads the catalogue and sets the registry; "registry already initialized" when it was set before
// (the new map is discarded).
std::expected<void, std::string> load_server_registry(const std::filesystem::path& resource_dir);

// Copies of every definition, in the map's (arbitrary) order. Panics "registry not initialized"
// before the registry is set, like the two functions below.
std::vector<ServerConfig> registry_list();

// A copy of that key's definition, or none.
std::optional<ServerConfig> registry_get(std::string_view key);

// Sets this platform's install path (installPath.linux on Linux) of that key; an unknown key
// changes nothing.
void registry_set_install_path(std::string_view key, std::string path);

// Runs `change` on the map under the write lock, for the panel overlay. Returns false, running
// nothing, while the registry is not set.
bool registry_write(const std::function<void(RegistryMap&)>& change);

}  // namespace quilm::server
