#pragma once
// Sessions whose panel token is sealed in the real Secret Service (gnome-keyring, through
// scripts/with-test-services): a fresh kelvo.db, the Secret Service as the credential store, the loopback
// fake panel as VELMORACP_URL, and sign-in through `login`.
//
// Name suites that use it *Keyring*: they share the one session-key entry of the keyring, and CTest
// runs such suites one at a time.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "db/database.h"
#include "panel/local_credential.h"
#include "panel/session_fixture.h"
#include "panel/session_store.h"
#include "panel/sign_in.h"
#include "platform/credential_store.h"
#include "support/fake_panel.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace quilm::testing {

class KeyringSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto available = platform::secret_service_available(); !available) {
      GTEST_SKIP() << "no Secret Service reachable: " << available.error();
    }
    auto installed = testing::install_test_db(dir_.path());
    ASSERT_TRUE(installed) << installed.error();
    store_.emplace(platform::make_secret_service_store());
  }

  // Signs in through the panel as user 7 whose reply carries `token`; the session holds it sealed.
  void sign_in_through_panel(const std::string& token = "tok-1") {
    panel_.reply("POST", "/api/launcher/auth",
                 PanelReply::json(200, R"({"id":7,"username":"ann","rank":7,"access_token":")" + token + "\"}"));
    auto signed_in = block_on(panel::login({"ann", "pw", std::nullopt}));
    ASSERT_TRUE(signed_in) << signed_in.error();
    ASSERT_EQ(signed_in->path, panel::SignInPath::panel);
    ASSERT_EQ(panel::session_access_token(), token);
    panel_.clear_requests();
  }

  // Signs in with the local credential (the panel answers 503), so the session holds no token.
  void sign_in_locally() {
    ASSERT_TRUE(panel::store_local_credential(*panel::hash_local_credential("ann", "pw"), "owner"));
    panel_.reply("POST", "/api/launcher/auth", PanelReply::json(503, ""));
    auto signed_in = block_on(panel::login({"ann", "pw", std::nullopt}));
    ASSERT_TRUE(signed_in) << signed_in.error();
    ASSERT_EQ(signed_in->path, panel::SignInPath::local_credential);
    panel_.clear_requests();
  }

  std::int64_t session_rows() {
    auto guard = db::db_conn();
    return guard->query_value<std::int64_t>("SELECT COUNT(*) FROM user_sessions").value_or(-1);
  }

  TempDir dir_;
  std::optional<StoreScope> store_;
  FakePanel panel_;
  ScopedEnv url_{"VELMORACP_URL", panel_.url()};
};

}  // namespace quilm::testing
