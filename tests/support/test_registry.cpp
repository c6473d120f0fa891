/*
 * Loads an empty server catalogue once per process, then swaps the whole registry map for the
 * caller's. The load must come before the write, and a write that reports failure aborts the
 * program.
 */
#include "support/test_registry.h"

#include <cstdlib>
#include <cstdio>
#include <utility>

#include "support/temp_dir.h"

namespace quilm::testing {

void install_registry(server::RegistryMap map) {
  static const bool loaded = [] {
    TempDir empty;
    write_file(empty / "servers" / "manifest.json", R"({"servers":[]})");
    (void)server::load_server_registry(empty.path());  // "already initialized" is as good
    return true;
  }();
  (void)loaded;
  const bool set = server::registry_write([&](server::RegistryMap& current) { current = std::move(map); });
  if (!set) {
    std::fprintf(stderr, "install_registry: the registry could not be set\n");
    std::abort();
  }
}

}  // namespace quilm::testing
