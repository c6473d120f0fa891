#pragma once
// The server registry set to a map of the test's own, through the registry's public functions.

#include "server/registry.h"

namespace quilm::testing {

// Sets the registry to `map`, replacing whatever was set before (the first call loads an empty
// catalogue, so that the registry counts as set).
void install_registry(server::RegistryMap map);

}  // namespace quilm::testing
