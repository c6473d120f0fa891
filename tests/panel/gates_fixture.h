#pragma once
// A fresh database per test and session rows as the sign-in writes them.

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "db/database.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace quilm::testing {

struct SessionRow {
  std::string id = "s1";
  std::string user_id = "u1";
  std::string role = "member";
  std::optional<std::string> permissions_json;
  std::optional<std::string> server_roles_json;
  std::int64_t expires_in = 3600;  // seconds from now
  std::int64_t created_at = 1000;
};

inline void insert_session(const SessionRow& row) {
  auto guard = db::db_conn();
  auto done = guard->execute(
      "INSERT INTO user_sessions (id, user_id, username, role, access_token_enc, expires_at, created_at, "
      "permissions_json, server_roles_json) VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, ?8)",
      row.id, row.user_id, row.user_id + "-name", row.role, db::unix_now() + row.expires_in, row.created_at,
      row.permissions_json, row.server_roles_json);
  ASSERT_TRUE(done) << done.error().message;
}

inline void exec_sql(const std::string& sql) {
  auto guard = db::db_conn();
  auto done = guard->execute_batch(sql);
  ASSERT_TRUE(done) << done.error().message;
}

// Installs a fresh kelvo.db as the process connection for the life of the fixture.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto installed = testing::install_test_db(dir_.path());
    ASSERT_TRUE(installed) << installed.error();
  }

  void sign_in(const std::string& role, std::optional<std::string> permissions = std::nullopt) {
    SessionRow row;
    row.role = role;
    row.permissions_json = std::move(permissions);
    insert_session(row);
  }

  TempDir dir_;
};

}  // namespace quilm::testing
