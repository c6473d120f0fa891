/*
 * Checks the console-log and audit writers against a real database in a temporary folder.
 * Single-line writers report no failure to their caller, so the tests judge them by row counts
 * read back afterwards. Each of the two keeps a call counter, and a call prunes when the counter
 * before it is a multiple of 500 (console lines) or 1000 (audit); tests either count calls from
 * zero or set the counters first. Seeding goes around the writers to leave those counters alone.
 * The last tests have a second process hold the write lock, to time how long an insert waits.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace quilm::db {
namespace {

using testing::TempDir;

class WritersTest : public ::testing::Test {
 protected:
  // An ASSERT that fails here keeps the test body from running, so no test works on a database
  // that was not installed.
  void SetUp() override {
    auto ok = testing::install_test_db(dir_.path());
    ASSERT_TRUE(ok) << ok.error();
  }

  // Adds `n` console lines of `server` straight into the table.
  void seed_logs(std::string_view server, int n) {
    // The writers' call counter does not move here, so a test can seed thousands of rows and its
    // next insert_server_log is still the call number it names.
    auto conn = db_conn();
    // One transaction covers the whole loop; without it SQLite would commit row by row, which is
    // slow for 10000 rows and more.
    auto tx = conn->transaction();
    ASSERT_TRUE(tx);
    auto st = conn->prepare("INSERT INTO server_logs (server_id, timestamp, level, message) VALUES (?1, 1, 'info', ?2)");
    ASSERT_TRUE(st);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(st->execute(server, "seed " + std::to_string(i)));
    ASSERT_TRUE(tx->commit());
  }

  void seed_audit(int n) {
    auto conn = db_conn();
    auto tx = conn->transaction();
    auto st = conn->prepare("INSERT INTO audit_log (timestamp, action) VALUES (1, 'server_launch')");
    ASSERT_TRUE(st);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(st->execute());
    ASSERT_TRUE(tx->commit());
  }

  // The guard is a temporary, gone when the function returns, so a test can call this between
  // writer calls. A failed query makes value() throw, which fails the test instead of passing as a
  // count of 0.
  std::int64_t log_count(std::string_view server) {
    return db_conn()->query_value<std::int64_t>("SELECT count(*) FROM server_logs WHERE server_id = ?1", server).value();
  }
  std::int64_t audit_count() { return db_conn()->query_value<std::int64_t>("SELECT count(*) FROM audit_log").value(); }

  // True when the rows left of `server` are exactly its `keep` highest ids.
  bool newest_kept(std::string_view server, std::int64_t keep) {
    auto conn = db_conn();
    auto left = conn->query_value<std::int64_t>(
        "SELECT count(*) FROM server_logs WHERE server_id = ?1 AND id IN "
        "(SELECT id FROM server_logs WHERE server_id = ?1 ORDER BY id DESC LIMIT ?2)",
        server, keep);
    auto all = conn->query_value<std::int64_t>("SELECT count(*) FROM server_logs WHERE server_id = ?1", server);
    // A failed query gives false here, it does not throw.
    return left && all && *left == keep && *all == keep;
  }

  TempDir dir_;
};

TEST_F(WritersTest, ConsoleLineIsStoredWithTheCurrentTime) {
  // The two clock readings bracket the insert. The bounds below include equality, because all
  // three readings may fall on the same tick.
  const std::int64_t before = unix_now();
  insert_server_log("mc-1", "stderr", "Done (3.2s)! For help, type \"help\"");
  const std::int64_t after = unix_now();
  auto conn = db_conn();
  auto row = conn->query_row(
      "SELECT server_id, timestamp, level, message FROM server_logs", [](const Statement& s) -> Result<bool> {
        EXPECT_EQ(s.get<std::string>(0).value(), "mc-1");
        EXPECT_EQ(s.get<std::string>(2).value(), "stderr");
        EXPECT_EQ(s.get<std::string>(3).value(), "Done (3.2s)! For help, type \"help\"");
        return true;
      });
  ASSERT_TRUE(row) << row.error().message;
  auto ts = conn->query_value<std::int64_t>("SELECT timestamp FROM server_logs").value();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
}

TEST_F(WritersTest, ServerLogPruningKeepsTheNewest10000OfThatServerOnCall1And501) {
  // With the line of call 1, "a" has 10006 rows and loses 6. "b" is over the limit as well, which
  // shows that a pruning pass leaves other servers alone.
  seed_logs("a", 10005);
  seed_logs("b", 10300);
  insert_server_log("a", "info", "call 1");  // the first call of the run trims "a" only
  EXPECT_TRUE(newest_kept("a", 10000));
  EXPECT_EQ(log_count("b"), 10300);
  // These are 499 calls, none of which prunes: 10000 + 499 = 10499.
  for (int call = 2; call <= 500; ++call) insert_server_log("a", "info", "call " + std::to_string(call));
  EXPECT_EQ(log_count("a"), 10499);
  insert_server_log("b", "info", "call 501");  // trims "b", the server of this call
  EXPECT_TRUE(newest_kept("b", 10000));
  EXPECT_EQ(log_count("a"), 10499);
  // The newest line survives its own pruning pass.
  EXPECT_EQ(db_conn()->query_value<std::string>("SELECT message FROM server_logs WHERE server_id = 'b' "
                                                "ORDER BY id DESC LIMIT 1").value(),
            "call 501");
}

TEST_F(WritersTest, ServerLogPruningFallsOnEvery500thCallWrappingAt32Bits) {
  // calls_before is the counter as the call finds it, so 500 stands for call 501. With 10002
  // seeded rows the new line makes 10003, and a pruning call brings that down to 10000.
  struct Case {
    std::uint32_t calls_before;
    bool prunes;
  };
  const Case cases[] = {{1, false}, {499, false}, {500, true}, {1000, true}, {1001, false},
                        {4294967295u, false},  // 2^32 - 1 is not a multiple of 500 …
                        {0, true}};            // … and the counter wraps to 0
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls_before);
    // A fresh server for each case keeps the rows of earlier rounds out of its count.
    const std::string server = "s" + std::to_string(round++);
    seed_logs(server, 10002);
    testing::set_writer_counters(c.calls_before, 0);
    insert_server_log(server, "info", "x");
    EXPECT_EQ(log_count(server), c.prunes ? 10000 : 10003);
  }
  // The counter advanced past 2^32 - 1 into 0 on its own.
  seed_logs("wrap", 10001);
  // Set once and then left alone: the first call takes the count to 10002 without pruning
  // (4294967295 leaves 295 when divided by 500), the second finds 0 and trims 10003 to 10000.
  testing::set_writer_counters(4294967295u, 0);
  insert_server_log("wrap", "info", "n = 2^32 - 1");
  EXPECT_EQ(log_count("wrap"), 10002);
  insert_server_log("wrap", "info", "n = 0");
  EXPECT_EQ(log_count("wrap"), 10000);
}

TEST_F(WritersTest, AuditPruningKeepsTheNewest50000OnCalls1And1001) {
  seed_audit(50010);
  record_audit("u1", audit::kServerLaunch, "mc", "first");
  EXPECT_EQ(audit_count(), 50000);
  // 999 calls without pruning bring 50000 to 50999; call 1001 then makes 51000 and trims 1000
  // rows.
  for (int call = 2; call <= 1000; ++call) record_audit(std::nullopt, audit::kServerStop, std::nullopt, std::nullopt);
  EXPECT_EQ(audit_count(), 50999);
  record_audit(std::nullopt, audit::kServerStop, std::nullopt, std::nullopt);  // call 1001
  EXPECT_EQ(audit_count(), 50000);
  auto conn = db_conn();
  // 50000 rows whose lowest and highest ids are 49999 apart leave no gap, so what went was the
  // oldest end and not rows from the middle.
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT min(id) FROM audit_log").value(),
            conn->query_value<std::int64_t>("SELECT max(id) FROM audit_log").value() - 49999);
}

TEST_F(WritersTest, AuditPruningCadenceAndWrap) {
  struct Case {
    std::uint32_t calls_before;
    bool prunes;
  };
  const Case cases[] = {{999, false}, {2000, true}, {2001, false}, {4294967295u, false}, {0, true}};
  // The cases share this one table, so the expected count carries over: 50001, then 50002, 50000,
  // 50001, 50002 and 50000.
  seed_audit(50001);
  std::int64_t expected = 50001;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls_before);
    testing::set_writer_counters(0, c.calls_before);
    record_audit("u", audit::kRconCommand, "mc", "say hi");
    expected = c.prunes ? 50000 : expected + 1;
    EXPECT_EQ(audit_count(), expected);
  }
}

TEST_F(WritersTest, AuditRowStoresAbsentValuesAsNull) {
  const std::int64_t before = unix_now();
  record_audit(std::nullopt, audit::kProfileActivated, std::nullopt, std::nullopt);
  record_audit("u-7", audit::kModEnabled, "mc", "fabric-api");
  auto conn = db_conn();
  auto st = conn->prepare("SELECT timestamp, user_id, action, server_id, detail, ip_address FROM audit_log ORDER BY id");
  ASSERT_TRUE(st);
  auto rows = st->query_all([](const Statement& s) -> Result<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> out;
    // Columns 1 to 5 are the ones compared as text or null; the timestamp in column 0 is only
    // tested for being positive.
    for (int i = 1; i < 6; ++i) out.push_back(s.get<std::optional<std::string>>(i).value());
    // The error becomes this row's own result, so it surfaces when value() is called on that row
    // below.
    if (s.get<std::int64_t>(0).value() <= 0) return std::unexpected(Error{});
    return out;
  });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  using V = std::vector<std::optional<std::string>>;
  // The parentheses around the braced list are needed: the preprocessor would otherwise split it
  // into several macro arguments at its commas.
  EXPECT_EQ((*rows)[0].value(), (V{std::nullopt, "profile_activated", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ((*rows)[1].value(), (V{"u-7", "mod_enabled", "mc", "fabric-api", std::nullopt}));
  EXPECT_GE(conn->query_value<std::int64_t>("SELECT min(timestamp) FROM audit_log").value(), before);
}

TEST_F(WritersTest, ReadOnlyDatabaseDropsTheInsertAndStillAdvancesTheCounters) {
  seed_logs("a", 10001);
  // The next calls are number 500 and number 1000, neither of which prunes. Pruning falls on the
  // call after, and only if the failed ones were counted.
  testing::set_writer_counters(499, 999);
  ASSERT_TRUE(db_conn()->execute_batch("PRAGMA query_only = ON;"));
  insert_server_log("a", "info", "lost");                                           // call 500: fails silently
  record_audit("u", audit::kServerLaunch, std::nullopt, std::nullopt);             // call 1000: fails silently
  ASSERT_TRUE(db_conn()->execute_batch("PRAGMA query_only = OFF;"));
  EXPECT_EQ(log_count("a"), 10001);
  EXPECT_EQ(audit_count(), 0);
  insert_server_log("a", "info", "kept");  // call 501: prunes
  EXPECT_EQ(log_count("a"), 10000);
  // One more row makes 50001, so a count of 50000 afterwards shows that the call both stored its
  // row and pruned.
  seed_audit(50000);
  record_audit("u", audit::kServerLaunch, std::nullopt, std::nullopt);  // call 1001: prunes
  EXPECT_EQ(audit_count(), 50000);
}

TEST_F(WritersTest, LockIsReleasedWhenAHolderFails) {
  EXPECT_THROW(
      {
        auto guard = db_conn();
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  insert_server_log("a", "info", "after");
  EXPECT_EQ(log_count("a"), 1);
}

TEST_F(WritersTest, GuardExcludesOtherThreadsUntilReleased) {
  std::atomic<bool> entered{false};
  // Declared outside the guard's block so that it can be joined after the release; a join while
  // the guard is held would wait for ever.
  std::thread other;
  {
    auto guard = db_conn();
    other = std::thread([&] {
      insert_server_log("a", "info", "from other thread");
      entered = true;
    });
    // Gives the other thread time to reach the lock. A slow start cannot fail the test, since the
    // flag is then still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(entered.load());
    // Reads through the guard already held; log_count would ask for another one.
    EXPECT_EQ(guard->query_value<std::int64_t>("SELECT count(*) FROM server_logs").value(), 0);
  }
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(log_count("a"), 1);
}

TEST_F(WritersTest, ConcurrentWritersAllLand) {
  constexpr int kThreads = 6;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        insert_server_log("srv" + std::to_string(t), "info", std::to_string(i));
        if (i % 50 == 0) record_audit(std::nullopt, audit::kRconCommand, std::nullopt, std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(log_count("srv" + std::to_string(t)), kLines);
  // Audit rows come from i = 0, 50, 100 and 150, four per thread and 24 in all. Pruning calls do
  // occur among the 1200 lines, but no server gets near 10000 rows.
  EXPECT_EQ(audit_count(), kThreads * 4);
}

// Several servers' batches in one transaction: all of them are in, with their runs' positions, or none is.
TEST_F(WritersTest, ConsoleBatchesOfSeveralServersAreStoredTogetherOrNotAtAll) {
  {
    auto conn = db_conn();
    ASSERT_TRUE(conn->execute("INSERT INTO processes (id, server_id, started_at, status) VALUES (1, 'a', 1, 'online'), "
                              "(2, 'b', 1, 'online')"));
    // A line that the table refuses, so that a transaction fails half-way through.
    ASSERT_TRUE(conn->execute("CREATE TRIGGER refuse_poison BEFORE INSERT ON server_logs WHEN NEW.message = 'poison' "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  auto seq_of = [](std::int64_t run) {
    return db_conn()->query_value<std::int64_t>("SELECT console_seq FROM processes WHERE id = ?1", run).value();
  };
  const std::vector<ServerLogLine> a_lines{{1, "INFO", "a one"}, {1, "INFO", "a two"}};
  const std::vector<ServerLogLine> b_lines{{1, "ERROR", "b one"}};
  // "b two" goes in before "poison" is refused. ABORT undoes just the failing statement, so the
  // earlier lines, those of "a" included, disappear only if the writer rolls the transaction back.
  const std::vector<ServerLogLine> poisoned{{1, "INFO", "b two"}, {1, "INFO", "poison"}};

  struct Case {
    std::string name;
    std::vector<ConsoleBatch> batches;
    bool stored;
    std::int64_t a_rows, b_rows, a_seq, b_seq;  // afterwards
  };
  // The cases build on one another, and the numbers are the state after each. The refused batch
  // leaves the positions at 2 and 1 despite its marks 4 and 3; a batch without a mark adds its row
  // and moves no position; an empty batch succeeds, yet its mark 9 is not stored.
  const std::vector<Case> cases{
      {"two servers", {{"a", a_lines, ConsoleMark{1, 2}}, {"b", b_lines, ConsoleMark{2, 1}}}, true, 2, 1, 2, 1},
      {"a refused line keeps nothing of the others",
       {{"a", a_lines, ConsoleMark{1, 4}}, {"b", poisoned, ConsoleMark{2, 3}}}, false, 2, 1, 2, 1},
      {"no position", {{"b", b_lines, std::nullopt}}, true, 2, 2, 2, 1},
      {"nothing to store", {{"a", {}, ConsoleMark{1, 9}}}, true, 2, 2, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(insert_console_batches(c.batches), c.stored);
    EXPECT_EQ(log_count("a"), c.a_rows);
    EXPECT_EQ(log_count("b"), c.b_rows);
    EXPECT_EQ(seq_of(1), c.a_seq);
    EXPECT_EQ(seq_of(2), c.b_seq);
  }
  EXPECT_EQ(db_conn()->query_value<std::string>("SELECT group_concat(message, '|') FROM "
                                                "(SELECT message FROM server_logs ORDER BY id)"),
            "a one|a two|b one|b one");
}

// A second process takes the write lock; our insert waits for it up to the 5000 ms busy timeout.
class LockedByAnotherProcess : public WritersTest {
 protected:
  // Starts the holder and returns once it holds the lock.
  void hold_lock_for(int ms) {
    ready_ = dir_ / "ready";
    // run_process returns when the child has ended, hence the thread. It captures ms by value
    // because this function returns while the thread still runs.
    holder_ = std::thread([this, ms] {
      testing::ProcessOptions o;
      o.timeout = std::chrono::milliseconds(ms + 20000);
      result_ = testing::run_process({testing::built_program("tests/quilm_db_lock_holder"),
                                      (dir_ / "kelvo.db").string(), std::to_string(ms), ready_.string()},
                                     o);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(ready_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(ready_)) << "lock holder did not start";
  }
  void TearDown() override {
    // A test may have joined the holder already, hence the check. The join must come before
    // result_ is read, as the thread writes it, and destroying a joinable thread would end the
    // program.
    if (holder_.joinable()) holder_.join();
    EXPECT_EQ(result_.exit_code, 0) << result_.err;
  }

  std::filesystem::path ready_;
  std::thread holder_;
  testing::ProcessResult result_;
};

double seconds_of(auto&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(LockedByAnotherProcess, InsertWaitsForAShortLock) {
  hold_lock_for(1200);
  const double waited = seconds_of([] { insert_server_log("a", "info", "after the lock"); });
  // The lower bound is below 1.2 s because part of the lock time passes before the clock starts;
  // the upper one stays under the 5 s timeout, so the insert got the lock and did not give up.
  EXPECT_GE(waited, 0.8);
  EXPECT_LT(waited, 4.5);
  EXPECT_EQ(log_count("a"), 1);
}

TEST_F(LockedByAnotherProcess, InsertGivesUpSilentlyAfterTheBusyTimeout) {
  hold_lock_for(8000);
  // Makes the dropped insert call 500, which does not prune, and the one after it call 501, which
  // does.
  testing::set_writer_counters(499, 0);
  const double waited = seconds_of([] { insert_server_log("a", "info", "dropped"); });  // call 500
  EXPECT_GE(waited, 4.8);
  // Below the 8 s of the lock, so the insert returned through its timeout and not because the lock
  // was freed.
  EXPECT_LT(waited, 7.5);
  // The reader still sees the committed state; the line is not there.
  EXPECT_EQ(log_count("a"), 0);
  // Waits for the holder to exit, since seeding needs the write lock. Then 10001 rows and one more
  // make 10002, trimmed to 10000.
  holder_.join();
  seed_logs("a", 10001);
  insert_server_log("a", "info", "call 501");  // the failed call still counted
  EXPECT_EQ(log_count("a"), 10000);
}

}  // namespace
}  // namespace quilm::db
