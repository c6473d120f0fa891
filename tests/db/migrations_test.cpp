/*
 * Checks what open_db leaves on disk: the full schema in a fresh file, the same schema in a file
 * brought up from each earlier version, and an unchanged file when the upgrade fails or is
 * refused. Old files are built and later inspected over a plain Connection, which runs no
 * migrations, while open_db does the work under test in between. Two references are used: a
 * hand-written list of tables and indexes, and a text dump of the schema that is compared as a
 * whole. The file's user_version decides which migrations run, so the helpers keep it in step with
 * the tables they create.
 */
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "support/temp_dir.h"

namespace quilm::db {
namespace {

using testing::TempDir;

// Opens kelvo.db directly instead of through open_db, so no migration runs. Tests need that to
// build a file at an old version, to damage it, or to read back what open_db left after an error.
Connection raw_open(const TempDir& dir) {
  auto c = Connection::open((dir / "kelvo.db").string());
  EXPECT_TRUE(c) << c.error().message;
  // *c is an lvalue inside the result object, so without std::move the return would ask for a copy
  // of the connection.
  return std::move(*c);
}

// Flattens each row into one string with a "|" after every column, the last one included. A row
// holding 'id', 7 and NULL becomes "id|7|NULL|". Callers that want the bare value of a one-column
// query must cut off the final character.
std::vector<std::string> texts(Connection& conn, std::string_view sql) {
  std::vector<std::string> out;
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << st.error().message;
  auto rows = st->query_all([](const Statement& s) {
         std::string line;
         for (int i = 0; i < s.column_count(); ++i) {
           // Text and NULL are covered by the optional string read. An integer column fails that
           // read and is fetched as a number instead, and a value that is neither ends up as "?".
           auto v = s.get<std::optional<std::string>>(i);
           if (!v) {
             auto n = s.get<std::int64_t>(i);
             line += (n ? std::to_string(*n) : "?") + "|";
           } else {
             line += v->value_or("NULL") + "|";
           }
         }
         return line;
       });
  // A failure of the whole query is recorded here and gives an empty list, so callers can loop
  // over the result without a check of their own.
  EXPECT_TRUE(rows);
  if (rows) out.assign(rows->begin(), rows->end());
  return out;
}

// Every schema object with its SQL, and every column of every table.
std::string schema_dump(Connection& conn) {
  std::string out;
  // Sorting by name makes the dump independent of the order in which objects were created. The
  // stored SQL is part of each line, so two databases match only if their CREATE statements agree
  // as text, not just in meaning.
  for (auto& line : texts(conn, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name")) out += line + "\n";
  for (auto& table : texts(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    const std::string name = table.substr(0, table.size() - 1);
    for (auto& col : texts(conn, fmt::format("PRAGMA table_info({})", name))) out += name + ": " + col + "\n";
  }
  return out;
}

struct Column {
  const char* name;
  const char* type;
  bool not_null;
  const char* default_value;  // nullptr: none
  int pk;                     // position in the primary key, 0 when not part of it
};

// Columns are listed in table order because the check walks them by position. AUTOINCREMENT needs
// its own flag, since table_info does not report it.
struct Table {
  const char* name;
  bool autoincrement;
  std::vector<Column> columns;
};

// The schema written out by hand, independent of the migration SQL, so a migration that changes a
// table fails the test until this list is changed too. Column order matters, but table order does
// not, because the names are sorted before they are compared. A composite key numbers its members:
// in mod_state server_id is 1 and mod_id is 2.
const std::vector<Table>& expected_tables() {
  static const std::vector<Table> tables = {
      {"servers", false,
       {{"id", "TEXT", false, nullptr, 1},
        {"install_path", "TEXT", false, nullptr, 0},
        {"enabled", "INTEGER", false, "1", 0},
        {"custom_name", "TEXT", false, nullptr, 0},
        {"custom_port", "INTEGER", false, nullptr, 0},
        {"last_seen_version", "TEXT", false, nullptr, 0},
        {"last_updated_at", "INTEGER", false, nullptr, 0},
        {"notes", "TEXT", false, nullptr, 0}}},
      {"processes", true,
       {{"id", "INTEGER", false, nullptr, 1},
        {"server_id", "TEXT", true, nullptr, 0},
        {"pid", "INTEGER", false, nullptr, 0},
        {"started_at", "INTEGER", true, nullptr, 0},
        {"stopped_at", "INTEGER", false, nullptr, 0},
        {"exit_code", "INTEGER", false, nullptr, 0},
        {"status", "TEXT", true, nullptr, 0},
        {"start_ticks", "INTEGER", false, nullptr, 0},
        {"keeper_pid", "INTEGER", false, nullptr, 0},
        {"keeper_start_ticks", "INTEGER", false, nullptr, 0},
        {"intent", "TEXT", false, nullptr, 0},
        {"console_seq", "INTEGER", true, "0", 0}}},
      {"server_logs", true,
       {{"id", "INTEGER", false, nullptr, 1},
        {"server_id", "TEXT", true, nullptr, 0},
        {"timestamp", "INTEGER", true, nullptr, 0},
        {"level", "TEXT", true, nullptr, 0},
        {"message", "TEXT", true, nullptr, 0}}},
      {"mod_state", false,
       {{"server_id", "TEXT", true, nullptr, 1},
        {"mod_id", "TEXT", true, nullptr, 2},
        {"enabled", "INTEGER", false, "1", 0},
        {"version", "TEXT", false, nullptr, 0},
        {"installed_at", "INTEGER", false, nullptr, 0}}},
      {"update_history", true,
       {{"id", "INTEGER", false, nullptr, 1},
        {"server_id", "TEXT", true, nullptr, 0},
        {"from_version", "TEXT", false, nullptr, 0},
        {"to_version", "TEXT", true, nullptr, 0},
        {"applied_at", "INTEGER", true, nullptr, 0},
        {"rollback_path", "TEXT", false, nullptr, 0},
        {"success", "INTEGER", false, "1", 0}}},
      {"user_sessions", false,
       {{"id", "TEXT", false, nullptr, 1},
        {"user_id", "TEXT", true, nullptr, 0},
        {"username", "TEXT", true, nullptr, 0},
        {"role", "TEXT", true, nullptr, 0},
        {"access_token_enc", "TEXT", false, nullptr, 0},
        {"refresh_token_enc", "TEXT", false, nullptr, 0},
        {"expires_at", "INTEGER", true, nullptr, 0},
        {"created_at", "INTEGER", true, nullptr, 0},
        {"rank", "INTEGER", false, nullptr, 0},
        {"vip", "INTEGER", false, "0", 0},
        {"donator_tier", "TEXT", false, nullptr, 0},
        {"permissions_json", "TEXT", false, nullptr, 0},
        {"server_roles_json", "TEXT", false, nullptr, 0},
        {"avatar_url", "TEXT", false, nullptr, 0}}},
      {"audit_log", true,
       {{"id", "INTEGER", false, nullptr, 1},
        {"timestamp", "INTEGER", true, nullptr, 0},
        {"user_id", "TEXT", false, nullptr, 0},
        {"action", "TEXT", true, nullptr, 0},
        {"server_id", "TEXT", false, nullptr, 0},
        {"detail", "TEXT", false, nullptr, 0},
        {"ip_address", "TEXT", false, nullptr, 0}}},
      {"config_profiles", false,
       {{"id", "TEXT", false, nullptr, 1},
        {"server_id", "TEXT", true, nullptr, 0},
        {"name", "TEXT", true, nullptr, 0},
        {"config_json", "TEXT", true, nullptr, 0},
        {"created_at", "INTEGER", true, nullptr, 0},
        {"is_active", "INTEGER", false, "0", 0}}},
      {"app_settings", false, {{"key", "TEXT", false, nullptr, 1}, {"value", "TEXT", true, nullptr, 0}}},
      {"velmoracp_server_cache", false,
       {{"server_id", "TEXT", false, nullptr, 1},
        {"host", "TEXT", false, nullptr, 0},
        {"game_port", "INTEGER", false, nullptr, 0},
        {"rcon_port", "INTEGER", false, nullptr, 0},
        {"connect_url", "TEXT", false, nullptr, 0},
        {"ssh_host", "TEXT", false, nullptr, 0},
        {"ssh_port", "INTEGER", false, nullptr, 0},
        {"ssh_user", "TEXT", false, nullptr, 0},
        {"synced_at", "INTEGER", true, nullptr, 0}}},
      {"auth_attempts", true,
       {{"id", "INTEGER", false, nullptr, 1},
        {"username", "TEXT", true, nullptr, 0},
        {"attempt_at", "INTEGER", true, nullptr, 0},
        {"success", "INTEGER", true, "0", 0}}},
  };
  return tables;
}

// One key column of an index with its sort direction. The order within the list is significant, as
// it decides which lookups the index can serve.
struct IndexColumn {
  const char* column;
  bool desc;
};
// Maps each index name to its table and key columns. The size of this map is also checked against
// the database, so a new index has to be added here.
const std::map<std::string, std::pair<std::string, std::vector<IndexColumn>>> kExpectedIndexes = {
    {"idx_server_logs_server_id", {"server_logs", {{"server_id", false}}}},
    {"idx_server_logs_timestamp", {"server_logs", {{"timestamp", false}}}},
    {"idx_auth_attempts_user_time", {"auth_attempts", {{"username", false}, {"attempt_at", false}}}},
    {"idx_server_logs_server_ts", {"server_logs", {{"server_id", false}, {"timestamp", true}}}},
};

// Compares the database with the hand-written lists in both directions, so missing objects and
// extra ones both fail. The ASSERT macros return only from this function, and the calling test
// carries on after them.
void expect_current_schema(Connection& conn) {
  EXPECT_EQ(schema_version(conn).value(), kSchemaVersion);
  std::vector<std::string> names;
  // The sqlite_ names are SQLite's own tables, such as sqlite_sequence, which it creates once a
  // table uses AUTOINCREMENT.
  for (auto& t : texts(conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                             "ORDER BY name")) {
    names.push_back(t.substr(0, t.size() - 1));
  }
  std::vector<std::string> want;
  for (const auto& t : expected_tables()) want.push_back(t.name);
  // SQLite's default ordering and std::sort on strings both compare byte by byte, so the two lists
  // line up.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);

  for (const auto& table : expected_tables()) {
    SCOPED_TRACE(table.name);
    auto st = conn.prepare(fmt::format("PRAGMA table_info({})", table.name));
    ASSERT_TRUE(st);
    std::size_t i = 0;
    // The columns of table_info are 0 position, 1 name, 2 type, 3 NOT NULL flag, 4 default and 5
    // primary key position.
    while (*st->step()) {
      // Stops at a surplus column before it would index past the expected list. A missing column
      // shows up after the loop instead, where i is smaller than the list.
      ASSERT_LT(i, table.columns.size());
      const Column& c = table.columns[i++];
      EXPECT_EQ(st->get<std::string>(1).value(), c.name);
      EXPECT_EQ(st->get<std::string>(2).value(), c.type) << c.name;
      EXPECT_EQ(st->get<bool>(3).value(), c.not_null) << c.name;
      auto dflt = st->get<std::optional<std::string>>(4).value();
      EXPECT_EQ(dflt, c.default_value ? std::optional<std::string>(c.default_value) : std::nullopt) << c.name;
      EXPECT_EQ(st->get<int>(5).value(), c.pk) << c.name;
    }
    EXPECT_EQ(i, table.columns.size());
    // AUTOINCREMENT and foreign keys are looked up in the stored CREATE statement. No table may
    // declare REFERENCES.
    auto sql = conn.query_value<std::string>("SELECT sql FROM sqlite_master WHERE name = ?1", table.name).value();
    EXPECT_EQ(sql.find("AUTOINCREMENT") != std::string::npos, table.autoincrement) << sql;
    EXPECT_EQ(sql.find("REFERENCES"), std::string::npos) << sql;
  }

  // Indexes that SQLite makes by itself for PRIMARY KEY or UNIQUE constraints have a NULL sql
  // column, so this filter leaves just the ones created by a statement.
  auto idx = texts(conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
  EXPECT_EQ(idx.size(), kExpectedIndexes.size());
  for (const auto& [name, spec] : kExpectedIndexes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(conn.query_value<std::string>("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = ?1",
                                            name)
                  .value_or("<missing>"),
              spec.first);
    // index_xinfo is used rather than index_info because only the former reports the sort
    // direction. Column 2 is the name, 3 the descending flag and 5 tells key columns from the
    // extra ones.
    auto st = conn.prepare(fmt::format("PRAGMA index_xinfo({})", name));
    ASSERT_TRUE(st);
    std::size_t i = 0;
    while (*st->step()) {
      if (st->get<int>(5).value() == 0) continue;  // the rowid tail of the index
      ASSERT_LT(i, spec.second.size());
      EXPECT_EQ(st->get<std::string>(2).value(), spec.second[i].column);
      EXPECT_EQ(st->get<bool>(3).value(), spec.second[i].desc);
      ++i;
    }
    EXPECT_EQ(i, spec.second.size());
  }
}

TEST(Migrations, FreshFolderEndsAtTheLastVersionWithTheWholeSchemaInWalMode) {
  TempDir dir;
  auto conn = open_db(dir.path());
  ASSERT_TRUE(conn) << conn.error();
  expect_current_schema(*conn);
  EXPECT_EQ(conn->query_value<std::string>("PRAGMA journal_mode").value(), "wal");
  EXPECT_EQ(conn->query_value<int>("PRAGMA synchronous").value(), 1);  // NORMAL
  EXPECT_EQ(conn->query_value<int>("PRAGMA foreign_keys").value(), 0);
  EXPECT_EQ(conn->query_value<int>("PRAGMA busy_timeout").value(), kBusyTimeoutMs);
  // The side files are checked while conn is still open, since SQLite removes them when the last
  // connection closes cleanly.
  ASSERT_TRUE(conn->execute("INSERT INTO app_settings (key, value) VALUES ('k', 'v')"));
  EXPECT_TRUE(std::filesystem::exists(dir / "kelvo.db-wal"));
  EXPECT_TRUE(std::filesystem::exists(dir / "kelvo.db-shm"));
}

TEST(Migrations, CurrentFileIsOpenedWithoutAnySchemaStatement) {
  TempDir dir;
  { ASSERT_TRUE(open_db(dir.path())); }
  {
    // Removes two objects but leaves user_version at the current number. The file now claims to be
    // up to date although it is not.
    Connection raw = raw_open(dir);
    ASSERT_TRUE(raw.execute_batch("DROP INDEX idx_server_logs_server_ts; DROP TABLE processes;"));
  }
  // With nothing left to migrate by version, open_db must not recreate what was dropped. CREATE IF
  // NOT EXISTS statements run on each open would bring both objects back and fail the checks
  // below, where a lookup without a row counts as false.
  auto again = open_db(dir.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(schema_version(*again).value(), kSchemaVersion);
  EXPECT_FALSE(again->query_value<std::string>("SELECT name FROM sqlite_master WHERE name = 'processes'"));
  EXPECT_FALSE(again->query_value<std::string>("SELECT name FROM sqlite_master WHERE name = 'idx_server_logs_server_ts'"));
}

// Builds a file at version `v` as an older build would have left it, with one row in each table it has.
void make_file_at_version(const TempDir& dir, int v) {
  // The connection is local, so it is closed before the caller opens the same file with open_db.
  // For v = 0 the loop does not run, which leaves a database with no tables and no rows.
  Connection raw = raw_open(dir);
  for (int m = 1; m <= v; ++m) ASSERT_TRUE(raw.execute_batch(migration_sql(m))) << m;
  // Records the version that matches the tables just created, so that a later open_db starts with
  // migration v + 1.
  ASSERT_TRUE(raw.execute_batch(fmt::format("PRAGMA user_version = {};", v)));
  // Each block fills tables that exist from that version on. A file at version 5 gets the rows of
  // the first three blocks but none in auth_attempts. The user_sessions insert names only the
  // columns present at version 1, so it works for every later version too.
  if (v >= 1) {
    ASSERT_TRUE(raw.execute_batch(
        "INSERT INTO servers (id, install_path) VALUES ('mc', '/srv/mc');"
        "INSERT INTO server_logs (server_id, timestamp, level, message) VALUES ('mc', 10, 'info', 'hello');"
        "INSERT INTO user_sessions (id, user_id, username, role, expires_at, created_at) "
        "VALUES ('s1', 'u1', 'ann', 'owner', 99, 1);"
        "INSERT INTO audit_log (timestamp, action) VALUES (5, 'server_launch');"));
  }
  if (v >= 2) {
    ASSERT_TRUE(raw.execute_batch("INSERT INTO app_settings VALUES ('theme', 'dark');"));
  }
  if (v >= 5) {
    ASSERT_TRUE(raw.execute_batch("INSERT INTO velmoracp_server_cache (server_id, synced_at) VALUES ('mc', 3);"));
  }
  if (v >= 7) {
    ASSERT_TRUE(raw.execute_batch("INSERT INTO auth_attempts (username, attempt_at) VALUES ('ann', 4);"));
  }
}

// Each starting version must reach the same dump as a fresh file, so the path taken leaves no
// trace in the schema. The rows planted by make_file_at_version are then read back under the same
// version thresholds.
TEST(Migrations, EveryEarlierVersionMigratesToTheFreshSchemaKeepingRows) {
  TempDir fresh_dir;
  auto fresh = open_db(fresh_dir.path());
  ASSERT_TRUE(fresh);
  const std::string want = schema_dump(*fresh);
  for (int v = 0; v < kSchemaVersion; ++v) {
    SCOPED_TRACE(v);
    TempDir dir;
    make_file_at_version(dir, v);
    auto conn = open_db(dir.path());
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(schema_dump(*conn), want);
    if (v >= 1) {
      EXPECT_EQ(conn->query_value<std::string>("SELECT install_path FROM servers WHERE id = 'mc'").value(), "/srv/mc");
      EXPECT_EQ(conn->query_value<std::string>("SELECT message FROM server_logs").value(), "hello");
      // The row was inserted without vip, so the 0 comes from the column's default.
      EXPECT_EQ(conn->query_value<std::int64_t>("SELECT vip FROM user_sessions WHERE id = 's1'").value(), 0);
      EXPECT_EQ(conn->query_value<std::string>("SELECT action FROM audit_log").value(), "server_launch");
    }
    if (v >= 2) {
      EXPECT_EQ(conn->query_value<std::string>("SELECT value FROM app_settings").value(), "dark");
    }
    if (v >= 5) {
      EXPECT_EQ(conn->query_value<std::int64_t>("SELECT synced_at FROM velmoracp_server_cache").value(), 3);
    }
    if (v >= 7) {
      EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM auth_attempts").value(), 1);
    }
  }
}

// Each case plants an object that makes a later migration fail, then expects the version and
// schema from before open_db. Since a file at version 2 must still read 2 when the failure comes
// several migrations on, the steps that had already succeeded must be undone as well.
TEST(Migrations, FailingMigrationLeavesTheOldVersionAndNoPartialChange) {
  struct Case {
    const char* name;
    int version;
    const char* sabotage;  // SQL run on the old file first
    const char* error;
  };
  const Case cases[] = {
      {"migration 5 meets an index of its table's name", 2, "CREATE INDEX velmoracp_server_cache ON servers (notes);",
       "there is already an index named velmoracp_server_cache"},
      {"version 0 file whose sessions table already has rank", 0,
       "CREATE TABLE user_sessions (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, username TEXT NOT NULL, "
       "role TEXT NOT NULL, access_token_enc TEXT, refresh_token_enc TEXT, expires_at INTEGER NOT NULL, "
       "created_at INTEGER NOT NULL, rank INTEGER);",
       "duplicate column name: rank"},
      {"migration 8 meets a table of its index's name", 7, "CREATE TABLE idx_server_logs_server_ts (x);",
       "there is already a table named idx_server_logs_server_ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_file_at_version(dir, c.version);
    std::string before;
    {
      Connection raw = raw_open(dir);
      ASSERT_TRUE(raw.execute_batch(c.sabotage));
      // Taken after the sabotage, so the planted object is part of the expected state. The block
      // then closes the connection before open_db runs.
      before = schema_dump(raw);
    }
    auto conn = open_db(dir.path());
    ASSERT_FALSE(conn);
    // Searches for SQLite's text within the message, which may have more around it.
    EXPECT_NE(conn.error().find(c.error), std::string::npos) << conn.error();
    Connection raw = raw_open(dir);
    EXPECT_EQ(schema_version(raw).value(), c.version);
    EXPECT_EQ(schema_dump(raw), before);
    EXPECT_TRUE(raw.is_autocommit());
  }
}

// A file from a newer build must be left alone rather than opened with a schema this code does not
// know. The list starts with the first number past the limit, and the table keep shows whether
// anything was added or removed.
TEST(Migrations, NewerVersionIsRefusedUnchanged) {
  for (int v : {kSchemaVersion + 1, 12, 1000000}) {
    SCOPED_TRACE(v);
    TempDir dir;
    std::string before;
    {
      Connection raw = raw_open(dir);
      ASSERT_TRUE(raw.execute_batch(fmt::format("CREATE TABLE keep (x); INSERT INTO keep VALUES (1); "
                                                "PRAGMA user_version = {};",
                                                v)));
      before = schema_dump(raw);
    }
    auto conn = open_db(dir.path());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(),
              fmt::format("Database migration number {} is higher than the highest known migration {}", v,
                          kSchemaVersion));
    Connection raw = raw_open(dir);
    EXPECT_EQ(schema_version(raw).value(), v);
    EXPECT_EQ(schema_dump(raw), before);
  }
}

TEST(Migrations, BadFoldersFailBeforeOrAtOpen) {
  TempDir dir;
  // 8192 bytes of 'z' give a file that exists but lacks the SQLite header, so the failure comes
  // from reading it and not from opening it.
  testing::write_file(dir / "notdb" / "kelvo.db", std::string(8192, 'z'));
  struct Case {
    std::filesystem::path folder;
    const char* error;
  };
  // The explicit length 8 keeps the NUL byte inside the path, as a plain literal would end at
  // "/tmp/a". The bytes FF and FE can never occur in valid UTF-8.
  const Case cases[] = {
      {dir / "missing" / "deeper", "unable to open database file"},
      {dir / "notdb", "file is not a database"},
      {std::filesystem::path(std::string("/tmp/a\0b", 8)), "the application-data folder path contains a NUL character"},
      {std::filesystem::path(std::string("/tmp/\xFF\xFE")), "the application-data folder path is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto conn = open_db(c.folder);
    ASSERT_FALSE(conn) << c.folder;
    EXPECT_EQ(conn.error(), c.error);
  }
  // A failed open must not have created the missing folder on the way.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace quilm::db
