#pragma once
// Session tests: a fresh kelvo.db as the process connection and a credential store of the test's own.

#include <memory>

#include <gtest/gtest.h>

#include "db/database.h"
#include "platform/credential_store.h"
#include "support/temp_dir.h"
#include "support/test_db.h"
#include "support/fake_credential_store.h"

namespace quilm::testing {

// Makes `store` the process credential store for the life of the object.
class StoreScope {
 public:
  explicit StoreScope(std::shared_ptr<platform::CredentialStore> store) : previous_(platform::credential_store()) {
    testing::install_credential_store(std::move(store));
  }
  ~StoreScope() { testing::install_credential_store(std::move(previous_)); }
  StoreScope(const StoreScope&) = delete;
  StoreScope& operator=(const StoreScope&) = delete;

 private:
  std::shared_ptr<platform::CredentialStore> previous_;
};

class SessionDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto installed = testing::install_test_db(dir_.path());
    ASSERT_TRUE(installed) << installed.error();
  }

  TempDir dir_;
  std::shared_ptr<testing::FakeCredentialStore> store_ = std::make_shared<testing::FakeCredentialStore>();
  StoreScope scope_{store_};
};

}  // namespace quilm::testing
