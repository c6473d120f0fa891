#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "db/database.h"
#include "support/temp_dir.h"

namespace quilm::db {
namespace {

// These run in a fresh child process (the threadsafe death-test style re-runs only this test), where
// the process cell starts empty whatever other tests did before.

TEST(InitDbDeathTest, ConnectionBeforeInitPanics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)db_conn(), "database not initialized");
}

int init_once_then_refuse() {
  testing::TempDir first;
  testing::TempDir second;
  if (db_initialized()) return 2;
  if (auto ok = init_db(first.path()); !ok) return 3;
  if (!db_initialized()) return 4;
  auto again = init_db(second.path());
  if (again || again.error() != "DB already initialized") return 5;
  // The second call migrated its own file, then closed it; the cell still holds the first.
  if (!std::filesystem::exists(second / "kelvo.db")) return 6;
  insert_server_log("mc", "info", "hello");
  record_audit("u", audit::kServerLaunch, "mc", std::nullopt);
  auto conn = Connection::open((first / "kelvo.db").string());
  if (!conn) return 7;
  if (conn->query_value<std::string>("SELECT message FROM server_logs").value_or("") != "hello") return 8;
  if (conn->query_value<std::int64_t>("SELECT count(*) FROM audit_log").value_or(0) != 1) return 9;
  return 0;
}

TEST(InitDbDeathTest, InitSetsTheCellOnceAndRefusesASecond) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(init_once_then_refuse()), ::testing::ExitedWithCode(0), "");
}

int init_error_leaves_cell_empty() {
  testing::TempDir dir;
  auto failed = init_db(dir / "missing");
  if (failed || failed.error() != "unable to open database file") return 2;
  if (db_initialized()) return 3;
  return init_db(dir.path()) ? 0 : 4;
}

TEST(InitDbDeathTest, FailedInitLeavesTheCellEmpty) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(init_error_leaves_cell_empty()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quilm::db
