/*
 * Exercises the password lookup, which keeps results in a cache in front of the credential store,
 * and the two functions that write a password or ask whether one exists. A fake store takes the
 * place of the platform's; it counts reads, can be made to fail and accepts raw bytes. The tests
 * tell cache from store by changing one and looking through the other.
 */
#include "remote/rcon_password.h"

#include <memory>

#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "support/fake_credential_store.h"
#include "support/caches.h"

namespace quilm::remote {
namespace {

// Store and cache are reached through free functions, so they outlast a single test. Both are
// reset before and after each one; otherwise a password cached by one test would answer the next,
// which reuses accounts such as "mc".
class RconPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<testing::FakeCredentialStore>();
    testing::install_credential_store(store_);
    testing::clear_rcon_password_cache();
  }
  void TearDown() override {
    testing::install_credential_store(nullptr);
    testing::clear_rcon_password_cache();
  }
  std::shared_ptr<testing::FakeCredentialStore> store_;
};

TEST_F(RconPasswordTest, ReadsTheStoreOnceAndCachesAbsenceToo) {
  ASSERT_TRUE(store_->write(kRconService, "mc", "hunter2"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rcon_password("mc"), "hunter2");
    EXPECT_EQ(rcon_password("rust"), std::nullopt);
  }
  // Six lookups over two accounts cost two reads: one for the password found and one for the
  // absence.
  EXPECT_EQ(store_->reads(), 2);
  // A password added behind the cache's back stays unseen.
  ASSERT_TRUE(store_->write(kRconService, "rust", "late"));
  EXPECT_EQ(rcon_password("rust"), std::nullopt);
}

TEST_F(RconPasswordTest, ReadFailureGivesNoneAndIsCached) {
  const platform::CredentialError failures[] = {platform::credential_no_access("bus gone"),
                                                platform::credential_failure("odd")};
  for (const auto& failure : failures) {
    // Without this, the none cached for the first failure would answer for the second, and the
    // second error would not be reached.
    testing::clear_rcon_password_cache();
    store_->set_read_error(failure);
    EXPECT_EQ(rcon_password("mc"), std::nullopt);
    store_->set_read_error(std::nullopt);
    EXPECT_EQ(rcon_password("mc"), std::nullopt);
  }
  // Written past the store's checks. 0xFF can't occur in UTF-8, and an undecodable password reads
  // as none here, whereas the presence check below reports it as an error.
  store_->put_raw(kRconService, "bad", "\xFF\xFE");
  EXPECT_EQ(rcon_password("bad"), std::nullopt);
}

TEST_F(RconPasswordTest, StoreReplacesAndDropsTheCachedValue) {
  // Caches the absence first, so the store that follows has to replace a cached none as well as,
  // later, a cached value.
  EXPECT_EQ(rcon_password("mc"), std::nullopt);
  ASSERT_TRUE(store_rcon_password("mc", "first"));
  EXPECT_EQ(rcon_password("mc"), "first");
  ASSERT_TRUE(store_rcon_password("mc", "second"));
  EXPECT_EQ(rcon_password("mc"), "second");
  EXPECT_EQ(store_->stored(kRconService, "mc"), "second");
}

TEST_F(RconPasswordTest, FailedStoreKeepsTheCachedValue) {
  ASSERT_TRUE(store_rcon_password("mc", "kept"));
  EXPECT_EQ(rcon_password("mc"), "kept");
  store_->set_write_error(platform::credential_no_access("locked"));
  EXPECT_EQ(store_rcon_password("mc", "new"),
            std::unexpected(std::string("Couldn't access platform secure storage: locked")));
  // Lifted so that the next refusal comes from the length and not from the lock.
  store_->set_write_error(std::nullopt);
  EXPECT_EQ(rcon_password("mc"), "kept");

  // Too long for the store: refused, cache unchanged.
  EXPECT_EQ(store_rcon_password("mc", std::string(1281, 'a')),
            std::unexpected(std::string("Attribute 'password' is longer than platform limit of 2560 chars")));
  EXPECT_EQ(rcon_password("mc"), "kept");
}

TEST_F(RconPasswordTest, StoredAnswersPresenceWithoutTheCache) {
  ASSERT_TRUE(store_rcon_password("empty", ""));
  EXPECT_EQ(rcon_password_stored("empty"), true);
  EXPECT_EQ(rcon_password_stored("never"), false);
  EXPECT_EQ(rcon_password("empty"), "");
  // Taken after the lookup above has cached "empty", so one more read shows that the presence
  // check goes to the store even for a cached account.
  const int reads = store_->reads();
  EXPECT_EQ(rcon_password_stored("empty"), true);
  EXPECT_EQ(store_->reads(), reads + 1);

  store_->put_raw(kRconService, "bad", "\xC3");
  EXPECT_EQ(rcon_password_stored("bad"), std::unexpected(std::string("Password cannot be UTF-8 encoded")));
  store_->set_read_error(platform::credential_failure("Windows error code 5"));
  EXPECT_EQ(rcon_password_stored("x"),
            std::unexpected(std::string("Platform secure storage failure: Windows error code 5")));
}

}  // namespace
}  // namespace quilm::remote
