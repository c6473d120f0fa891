// The one writer of the console batches: batches handed in together from many tasks are all stored, a
// failed transaction is answered as failed to every batch in it and keeps none of them.

#include "server/console_writer.h"

#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "db/database.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace quilm::server {
namespace {

class ConsoleWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ok = testing::install_test_db(dir_.path());
    ASSERT_TRUE(ok) << ok.error();
  }

  // Stores each batch from a task of its own, all at once; what each was answered.
  static std::vector<bool> store_at_once(const std::vector<db::ConsoleBatch>& batches) {
    std::vector<std::promise<bool>> answers(batches.size());
    for (std::size_t i = 0; i < batches.size(); ++i) {
      boost::asio::co_spawn(core::new_strand(), store_console_batch(batches[i]),
                            [&answer = answers[i]](std::exception_ptr, bool stored) { answer.set_value(stored); });
    }
    std::vector<bool> stored;
    for (auto& answer : answers) stored.push_back(answer.get_future().get());
    return stored;
  }

  static std::int64_t rows() { return db::db_conn()->query_value<std::int64_t>("SELECT count(*) FROM server_logs").value(); }

  testing::TempDir dir_;
};

TEST_F(ConsoleWriter, BatchesFromManyTasksAreAllStored) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back("server-" + std::to_string(i));
  const std::vector<db::ServerLogLine> lines{{1, "INFO", "one"}, {1, "INFO", "two"}, {1, "INFO", "three"}};
  std::vector<db::ConsoleBatch> batches;
  for (const auto& id : ids) batches.push_back({id, lines, std::nullopt});

  EXPECT_EQ(store_at_once(batches), std::vector<bool>(batches.size(), true));
  EXPECT_EQ(rows(), 120);
  for (const auto& id : ids) {
    EXPECT_EQ(db::db_conn()->query_value<std::string>(
                  "SELECT group_concat(message, ' ') FROM (SELECT message FROM server_logs WHERE server_id = ?1 ORDER BY id)", id),
              "one two three");
  }
}

TEST_F(ConsoleWriter, AFailedTransactionIsAnsweredAsFailedAndKeepsNothing) {
  ASSERT_TRUE(db::db_conn()->execute("CREATE TRIGGER refuse_poison BEFORE INSERT ON server_logs WHEN NEW.message = "
                                     "'poison' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  const std::vector<db::ServerLogLine> good{{1, "INFO", "good"}};
  const std::vector<db::ServerLogLine> poisoned{{1, "INFO", "poison"}};
  std::vector<db::ConsoleBatch> batches{{"a", poisoned, std::nullopt}};
  for (int i = 0; i < 10; ++i) batches.push_back({"b", good, std::nullopt});

  const auto stored = store_at_once(batches);
  EXPECT_FALSE(stored[0]);
  // Each good batch is in exactly when it was answered so: none shared the poisoned one's transaction.
  std::int64_t answered_in = 0;
  for (std::size_t i = 1; i < stored.size(); ++i) answered_in += stored[i] ? 1 : 0;
  EXPECT_EQ(rows(), answered_in);
  EXPECT_EQ(db::db_conn()->query_value<std::int64_t>("SELECT count(*) FROM server_logs WHERE message = 'poison'"), 0);
}

}  // namespace
}  // namespace quilm::server
