#include "support/caches.h"

#include "client/detection_cache.h"

// One file per cache: a test links only the folders it uses.
namespace quilm::testing {

void clear_detection_cache() { client::detail::detection_cache().clear(); }

}  // namespace quilm::testing
