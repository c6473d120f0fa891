/*
 * Tests the C++ layer over SQLite: typed binding and reading, error texts, the statement cache,
 * transactions and opening. Most tests share a fixture that gives each one a new database file
 * with a table t of one untyped column, so a value keeps the storage class it was inserted with.
 * Failures come back as result values, not exceptions, and are mostly checked by their exact
 * message, so rewording a message breaks these tests.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace quilm::db {
namespace {

using testing::TempDir;

// Reduces a result of any value type to a string, so cases with different types fit one table.
// Success gives "<ok>", which makes a case that should have failed show up as a plain text
// mismatch.
template <typename R>
std::string err(const R& r) {
  return r ? std::string("<ok>") : r.error().message;
}

// The column v has no declared type and therefore no affinity: the text '12' stays text and is not
// turned into a number. The column type tests depend on this.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open((dir_ / "t.db").string());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
    // connection that did not open.
    ASSERT_TRUE(c) << c.error().message;
    conn_ = std::move(*c);
    ASSERT_TRUE(conn_.execute_batch("CREATE TABLE t (v);"));
  }

  // Stores one value through a bound parameter and reads it back with get<T>.
  template <typename T, typename V>
  Result<T> round_trip(const V& value) {
    // Empties the table first so that the final SELECT can see only the row inserted here, however
    // many round trips came before it.
    EXPECT_TRUE(conn_.execute("DELETE FROM t"));
    auto ins = conn_.execute("INSERT INTO t (v) VALUES (?1)", value);
    // Passes a binding or insert error on in the caller's result type instead of reading from an
    // empty table.
    if (!ins) return std::unexpected(ins.error());
    return conn_.query_value<T>("SELECT v FROM t");
  }

  // Members are destroyed in reverse order, so declaring dir_ before conn_ means the connection
  // goes first, while the directory object still exists.
  TempDir dir_;
  Connection conn_;
};

TEST_F(SqliteTest, BoundValuesReadBackByType) {
  // The magnitude is 2^53 + 1, which a double cannot represent, so any detour through floating
  // point would change the value.
  EXPECT_EQ(round_trip<std::int64_t>(std::int64_t{-9007199254740993}).value(), -9007199254740993);
  EXPECT_EQ(round_trip<int>(42).value(), 42);
  EXPECT_EQ(round_trip<std::uint16_t>(std::uint16_t{65535}).value(), 65535);
  EXPECT_EQ(round_trip<bool>(true).value(), true);
  EXPECT_EQ(round_trip<std::int64_t>(false).value(), 0);
  EXPECT_EQ(round_trip<double>(2.5).value(), 2.5);
  EXPECT_EQ(round_trip<double>(7).value(), 7.0);  // an INTEGER reads as double
  EXPECT_EQ(round_trip<std::string>(std::string("h\xC3\xA9llo")).value(), "h\xC3\xA9llo");
  EXPECT_EQ(round_trip<std::string>(std::string_view("")).value(), "");  // empty text is not NULL
  // A literal is bound as a C string and ends at its first NUL, whereas a std::string with an
  // explicit length of 3 keeps all three bytes.
  EXPECT_EQ(round_trip<std::string>("a\0b").value(), "a");
  EXPECT_EQ(round_trip<std::string>(std::string("a\0b", 3)).value(), std::string("a\0b", 3));
  EXPECT_EQ(round_trip<Blob>(Blob{0, 1, 255}).value(), (Blob{0, 1, 255}));
  EXPECT_EQ(round_trip<std::optional<std::string>>(std::optional<std::string>{}).value(), std::nullopt);
  EXPECT_EQ(round_trip<std::optional<std::string>>(std::optional<std::string>{"x"}).value(), "x");
  // nullptr, std::nullopt and an empty optional are all stored as NULL, which an optional read
  // returns as an empty value rather than an error.
  EXPECT_EQ(round_trip<std::optional<int>>(nullptr).value(), std::nullopt);
  EXPECT_EQ(round_trip<std::optional<std::int64_t>>(std::nullopt).value(), std::nullopt);
}

// Covers wrong storage classes, numbers that do not fit the requested type, broken UTF-8 and a bad
// column index. The name in the message is that of the result column, so the alias in "v AS n"
// yields n.
TEST_F(SqliteTest, ColumnReadErrorsNameTypeIndexAndColumn) {
  struct Case {
    const char* insert;  // SQL value stored in column v
    // A plain function pointer is enough because the lambdas capture nothing and get the
    // connection as an argument.
    std::string (*read)(Connection&);
    const char* message;
  };
  // The numeric cases sit just or well outside their types: 2147483648 is one more than a 32-bit
  // int holds, and 70000 exceeds 65535. In x'C328' the byte C3 opens a two-byte sequence, but 28
  // is not a continuation byte.
  const Case cases[] = {
      {"NULL", [](Connection& c) { return err(c.query_value<std::string>("SELECT v FROM t")); },
       "Invalid column type Null at index: 0, name: v"},
      {"'12'", [](Connection& c) { return err(c.query_value<std::int64_t>("SELECT v FROM t")); },
       "Invalid column type Text at index: 0, name: v"},
      {"1.5", [](Connection& c) { return err(c.query_value<std::int64_t>("SELECT v FROM t")); },
       "Invalid column type Real at index: 0, name: v"},
      {"12", [](Connection& c) { return err(c.query_value<std::string>("SELECT v AS n FROM t")); },
       "Invalid column type Integer at index: 0, name: n"},
      {"x'00'", [](Connection& c) { return err(c.query_value<std::optional<std::string>>("SELECT v FROM t")); },
       "Invalid column type Blob at index: 0, name: v"},
      {"2147483648", [](Connection& c) { return err(c.query_value<int>("SELECT v FROM t")); },
       "Integer 2147483648 out of range at index 0"},
      {"-1", [](Connection& c) { return err(c.query_value<std::uint64_t>("SELECT v FROM t")); },
       "Integer -1 out of range at index 0"},
      {"70000", [](Connection& c) { return err(c.query_value<std::optional<std::uint16_t>>("SELECT v FROM t")); },
       "Integer 70000 out of range at index 0"},
      {"CAST(x'C328' AS TEXT)", [](Connection& c) { return err(c.query_value<std::string>("SELECT v FROM t")); },
       "Invalid UTF-8 text at index: 0, name: v"},
      {"1",
       [](Connection& c) {
         // Column indexes start at 0, so 1 is already past the end of a one-column row.
         return err(c.query_row("SELECT v FROM t", [](const Statement& s) { return s.get<std::int64_t>(1); }));
       },
       "Invalid column index: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.insert);
    ASSERT_TRUE(conn_.execute("DELETE FROM t"));
    // The value is spliced in as SQL text rather than bound, because entries such as the CAST are
    // expressions that SQLite has to evaluate.
    ASSERT_TRUE(conn_.execute_batch(std::string("INSERT INTO t VALUES (") + c.insert + ");"));
    EXPECT_EQ(c.read(conn_), c.message);
  }
}

TEST_F(SqliteTest, SingleRowReadWithoutRowSaysSo) {
  // The table is still empty here, so the query itself succeeds but has no row to give. Callers
  // can tell this from a real failure with no_rows().
  auto r = conn_.query_value<std::int64_t>("SELECT v FROM t WHERE v = ?1", 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().no_rows());
  EXPECT_EQ(r.error().message, "Query returned no rows");
  EXPECT_EQ(std::string(kNoRowsMessage), "Query returned no rows");
}

TEST_F(SqliteTest, UsageAndSqliteErrorsCarryTheirTexts) {
  struct Case {
    std::string (*run)(Connection&);
    const char* message;
  };
  // The cases share one connection and run in order. The batch that ends in the UNIQUE error still
  // leaves table u and its first row behind, and the duplicate insert after the loop needs both.
  // The last value is the largest 64-bit unsigned number, beyond SQLite's signed integers.
  const Case cases[] = {
      {[](Connection& c) { return err(c.execute("INSERT INTO t VALUES (?1)")); },
       "Wrong number of parameters passed to query. Got 0, needed 1"},
      {[](Connection& c) { return err(c.execute("INSERT INTO t VALUES (?1)", 1, 2)); },
       "Wrong number of parameters passed to query. Got 2, needed 1"},
      {[](Connection& c) { return err(c.prepare("SELECT 1; SELECT 2")); }, "Multiple statements provided"},
      {[](Connection& c) { return err(c.prepare("SELEC 1")); }, "near \"SELEC\": syntax error"},
      {[](Connection& c) { return err(c.execute("INSERT INTO missing VALUES (1)")); }, "no such table: missing"},
      {[](Connection& c) { return err(c.execute_batch("CREATE TABLE u (k PRIMARY KEY); INSERT INTO u VALUES (1);"
                                                      "INSERT INTO u VALUES (1);")); },
       "UNIQUE constraint failed: u.k"},
      {[](Connection& c) { return err(c.execute("INSERT INTO t VALUES (?1)", std::numeric_limits<std::uint64_t>::max())); },
       "Integer 18446744073709551615 out of range for parameter 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(conn_), c.message);
  // Trailing separators and comments are not a second statement.
  EXPECT_TRUE(conn_.prepare("SELECT 1;  -- done\n"));
  // The constraint error keeps SQLite's extended code once those are on.
  ASSERT_TRUE(conn_.set_extended_result_codes(true));
  auto dup = conn_.execute("INSERT INTO u VALUES (1)");
  ASSERT_FALSE(dup);
  // Extended codes carry the detail in the higher bits: 6 * 256 + 19 = 1555, where 19 is the
  // general constraint error.
  EXPECT_EQ(dup.error().code, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
}

TEST_F(SqliteTest, ExecuteCountsChangesAndQueryAllKeepsPerRowResults) {
  ASSERT_TRUE(conn_.execute_batch("INSERT INTO t VALUES (1); INSERT INTO t VALUES ('two'); INSERT INTO t VALUES (3);"));
  // SQLite counts the rows an UPDATE touches even if the new value equals the old one, so the two
  // integer rows give 2.
  EXPECT_EQ(conn_.execute("UPDATE t SET v = v WHERE typeof(v) = ?1", "integer").value(), 2);
  auto st = conn_.prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(st);
  // The callback returns a result of its own, so there are two levels: rows says whether stepping
  // worked, and each element whether that row could be read.
  auto rows = st->query_all([](const Statement& s) { return s.get<std::int64_t>(0); });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].value(), 1);
  EXPECT_FALSE((*rows)[1]);  // a row that cannot be read is reported on its own
  EXPECT_EQ((*rows)[2].value(), 3);
  // The statement was reset and runs again.
  EXPECT_EQ(st->query_all([](const Statement& s) { return s.get<std::optional<std::string>>(0); })->size(), 3u);
}

TEST_F(SqliteTest, StatementCacheLendsAndReusesByText) {
  const std::string a = "SELECT count(*) FROM t WHERE v = ?1";
  // Comparing raw statement handles shows whether the cache handed back the same compiled
  // statement or a new one.
  sqlite3_stmt* first;
  {
    auto st = conn_.prepare_cached(a);
    ASSERT_TRUE(st);
    first = st->handle();
    ASSERT_TRUE(st->bind(1, 5));
    EXPECT_EQ(conn_.statement_cache().size(), 0u);  // lent out
  }
  EXPECT_EQ(conn_.statement_cache().size(), 1u);
  {
    auto again = conn_.prepare_cached(a);
    EXPECT_EQ(again->handle(), first);
    // Returned with its bindings cleared: the count is of NULLs, not of fives.
    ASSERT_TRUE(conn_.execute("INSERT INTO t VALUES (5)"));
    // The parameter was not bound again, so it is NULL and "v = NULL" matches nothing. A leftover
    // binding of 5 would count the row just inserted and give 1.
    auto step = again->step();
    ASSERT_TRUE(step && *step);
    EXPECT_EQ(again->get<std::int64_t>(0).value(), 0);
    auto other = conn_.prepare_cached(a);  // the same text while lent: a second statement
    EXPECT_NE(other->handle(), first);
  }
  // Least recently used statements leave first when the cache is full.
  conn_.statement_cache().set_capacity(2);
  // Both statements with the same text went back to the cache at the end of the block, so one text
  // can take up two entries.
  EXPECT_EQ(conn_.statement_cache().size(), 2u);
  // Each statement is returned at the end of its iteration. With room for two, SELECT 1 and SELECT
  // 2 push out both copies of the earlier text, then SELECT 3 pushes out SELECT 1.
  for (const char* sql : {"SELECT 1", "SELECT 2", "SELECT 3"}) {
    auto st = conn_.prepare_cached(sql);
    ASSERT_TRUE(st);
  }
  EXPECT_EQ(conn_.statement_cache().size(), 2u);
  auto reused = conn_.prepare_cached(a);
  EXPECT_NE(reused->handle(), first);
}

// The first block leaves its scope without a commit, and the destructor of tx must undo the insert
// and restore autocommit mode.
TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = conn_.transaction();
    ASSERT_TRUE(tx);
    EXPECT_FALSE(conn_.is_autocommit());
    ASSERT_TRUE(conn_.execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_TRUE(conn_.is_autocommit());
  EXPECT_EQ(conn_.query_value<std::int64_t>("SELECT count(*) FROM t").value(), 0);
  {
    auto tx = conn_.transaction();
    ASSERT_TRUE(conn_.execute("INSERT INTO t VALUES (2)"));
    // The rolled-back insert left the table empty, so this row gets rowid 1 again.
    EXPECT_EQ(conn_.last_insert_rowid(), 1);
    ASSERT_TRUE(tx->commit());
    // A transaction can be committed once, and a second attempt reports an error.
    EXPECT_FALSE(tx->commit());
  }
  EXPECT_EQ(conn_.query_value<std::int64_t>("SELECT v FROM t").value(), 2);
  // nested stays alive while inner is requested, so SQLite refuses the second BEGIN with its own
  // message.
  auto nested = conn_.transaction();
  auto inner = conn_.transaction();
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message, "cannot start a transaction within a transaction");
}

TEST(SqliteOpen, OpenFailuresGiveSqliteText) {
  TempDir dir;
  testing::write_file(dir / "junk.db", std::string(4096, 'x'));
  // SQLite can create a missing database file but not the folders above it.
  auto missing = Connection::open((dir / "no" / "such" / "x.db").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "unable to open database file");
  auto junk = Connection::open((dir / "junk.db").string());
  ASSERT_TRUE(junk);  // SQLite reads the header lazily
  auto q = junk->execute_batch("SELECT * FROM sqlite_master;");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message, "file is not a database");
  // The length of 3 keeps the NUL inside the path. Opening must fail rather than cut the name
  // short and use a file called "a".
  auto nul = Connection::open(std::string("a\0b", 3));
  EXPECT_FALSE(nul);
}

}  // namespace
}  // namespace quilm::db
