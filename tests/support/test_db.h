#pragma once
// A fresh database for a test: the process connection replaced by one on `kelvo.db` in a folder of
// the test's own.
//
//   testing::TempDir dir;
//   ASSERT_TRUE(testing::install_test_db(dir.path()));

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace quilm::testing {

// Opens and migrates `kelvo.db` in `data_dir` (as db::open_db) and makes it the process connection,
// replacing and closing any earlier one (set by init_db or not), with both writer counters reset to 0.
// Must not be called while any thread holds a guard.
std::expected<void, std::string> install_test_db(const std::filesystem::path& data_dir);

// Sets the call counters of insert_server_log / record_audit (the next call is call number value+1).
void set_writer_counters(std::uint32_t server_log_calls, std::uint32_t audit_calls);

}  // namespace quilm::testing
