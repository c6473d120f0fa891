/*
 * Loads the server catalogue from disk into one process-wide map and serves copies of its configs
 * under a reader-writer lock. read_server_catalogue does the file work without touching the shared
 * map, and load_server_registry then installs the result once. The list, get and install-path
 * calls need that load to have happened and panic otherwise, while registry_write reports false
 * instead. Changes made here stay in memory.
 */
#include "server/registry.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/utf8.h"
#include "core/panic.h"

namespace quilm::server {
namespace {

namespace fs = std::filesystem;

// The mutex guards both whether the map exists and what it holds, so take it before looking at
// either.
struct RegistryCell {
  std::shared_mutex mutex;
  std::optional<RegistryMap> map;  // empty until the catalogue is loaded
};

RegistryCell& cell() {
  static RegistryCell registry;
  return registry;
}

// A listed name becomes "{name}.json" in the catalogue folder; one that could name a file elsewhere
// is left out.
bool stays_in_catalogue(std::string_view name) {
  if (name == "." || name == "..") return false;
  // The explicit length of 3 keeps the NUL in the search set; a plain C string would end before
  // it. So "a/b" is refused and "a.b" passes.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Returns the names in manifest order, duplicates included. Any fault in the file as a whole is an
// error, unlike a fault in one server's own file, which read_server_catalogue passes over.
std::expected<std::vector<std::string>, std::string> read_manifest(const fs::path& manifest_path) {
  auto text = base::read_whole_file(manifest_path);
  if (!text) return std::unexpected(fmt::format("reading manifest at {}: {}", manifest_path.string(), text.error()));
  if (!base::is_utf8(*text)) {
    return std::unexpected(
        fmt::format("reading manifest at {}: stream did not contain valid UTF-8", manifest_path.string()));
  }
  // The JSON reader would skip a byte-order mark; the manifest must not carry one.
  if (text->starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  // It would also stop at a NUL byte as if the text ended there; no JSON text holds one.
  if (const auto nul = text->find('\0'); nul != std::string::npos) {
    return std::unexpected(fmt::format("invalid character NUL at byte {}", nul));
  }

  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!manifest.is_object()) return std::unexpected(std::string("manifest.servers is not an array"));
  auto servers = manifest.find("servers");
  if (servers == manifest.end() || !servers->is_array()) {
    return std::unexpected(std::string("manifest.servers is not an array"));
  }
  std::vector<std::string> names;
  for (const auto& element : *servers) {
    // Elements that are not strings are ignored: ["a", 5, "b"] gives "a" and "b".
    if (element.is_string()) names.push_back(element.get<std::string>());
  }
  return names;
}

}  // namespace

std::expected<RegistryMap, std::string> read_server_catalogue(const fs::path& resource_dir) {
  const fs::path manifest_path = resource_dir / "servers" / "manifest.json";
  if (!manifest_path.has_parent_path()) return std::unexpected(std::string("manifest has no parent dir"));
  const fs::path catalogue = manifest_path.parent_path();

  auto names = read_manifest(manifest_path);
  if (!names) return std::unexpected(std::move(names.error()));

  RegistryMap map;
  for (auto& name : *names) {
    // Here and below, a name that is refused, or whose file is missing, not UTF-8 or not a valid
    // config, is left out without an error, so one bad entry does not cost the others.
    if (!stays_in_catalogue(name)) continue;
    auto text = base::read_whole_file(catalogue / (name + ".json"));
    if (!text || !base::is_utf8(*text)) continue;
    auto config = deserialize_server_config(*text);
    if (!config) continue;
    // The name is moved only now, after its last use in building the file path. A name listed
    // twice is read twice and keeps the later result.
    map.insert_or_assign(std::move(name), std::move(*config));
  }
  return map;
}

std::expected<void, std::string> load_server_registry(const fs::path& resource_dir) {
  // The files are read before the lock is taken, so slow disk access does not block other users of
  // the registry.
  auto map = read_server_catalogue(resource_dir);
  if (!map) return std::unexpected(std::move(map.error()));
  auto& registry = cell();
  std::unique_lock lock(registry.mutex);
  // A second load fails and leaves the first map as it was, including install paths set since.
  if (registry.map) return std::unexpected(std::string("registry already initialized"));
  registry.map.emplace(std::move(*map));
  return {};
}

namespace {

// The loaded map, held through `lock`; before loading, the lock is released and the call panics.
template <class Lock>
RegistryMap& loaded_map(Lock& lock) {
  auto& registry = cell();
  if (!registry.map) {
    // Released first so that the panic does not run while this thread still holds the registry's
    // mutex.
    lock.unlock();
    core::panic("registry not initialized");
  }
  return *registry.map;
}

}  // namespace

std::vector<ServerConfig> registry_list() {
  std::shared_lock lock(cell().mutex);
  const RegistryMap& map = loaded_map(lock);
  std::vector<ServerConfig> copies;
  copies.reserve(map.size());
  for (const auto& [name, config] : map) copies.push_back(config);
  return copies;
}

// Returns a copy, so the caller may keep it after the lock is gone, but later changes to the
// registry do not show in it.
std::optional<ServerConfig> registry_get(std::string_view key) {
  std::shared_lock lock(cell().mutex);
  const RegistryMap& map = loaded_map(lock);
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

void registry_set_install_path(std::string_view key, std::string path) {
  std::unique_lock lock(cell().mutex);
  RegistryMap& map = loaded_map(lock);
  auto it = map.find(key);
  // An unknown key is ignored without a report.
  if (it != map.end()) it->second.install_path.current() = std::move(path);
}

bool registry_write(const std::function<void(RegistryMap&)>& change) {
  auto& registry = cell();
  std::unique_lock lock(registry.mutex);
  if (!registry.map) return false;
  // Runs under the exclusive lock, so the callback must not call other registry functions: they
  // would lock the same mutex again on this thread.
  change(*registry.map);
  return true;
}

}  // namespace quilm::server
