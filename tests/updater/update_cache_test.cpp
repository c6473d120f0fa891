/*
 * Checks the cache of yes/no answers kept by server name: a name not yet set reads as false, names
 * are case-sensitive, and a later set replaces an earlier one. The process-wide instance is also
 * written from several threads at once.
 */
#include "updater/update_cache.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quilm::updater {
namespace {

TEST(UpdateCache, MissingReadsFalseAndEntriesAreOverwritten) {
  UpdateCache cache;
  EXPECT_FALSE(cache.get("rust"));
  cache.set("rust", true);
  EXPECT_TRUE(cache.get("rust"));
  EXPECT_FALSE(cache.get("Rust"));
  cache.set("rust", false);
  EXPECT_FALSE(cache.get("rust"));
  cache.set("rust", true);
  EXPECT_TRUE(cache.get("rust"));
}

// Thread i writes keys from i * 1000 to i * 1000 + 199, so no two threads share one. Even n stores
// true: server-3000 is true, server-3001 false.
TEST(UpdateCache, ProcessWideCacheIsSharedAcrossThreads) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([i] {
      for (int n = 0; n < 200; ++n) update_cache().set("server-" + std::to_string(i * 1000 + n), n % 2 == 0);
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_TRUE(update_cache().get("server-3000"));
  EXPECT_FALSE(update_cache().get("server-3001"));
  EXPECT_EQ(&update_cache(), &update_cache());
}

}  // namespace
}  // namespace quilm::updater
