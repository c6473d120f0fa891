// The console store against a plain loop, one whole process per run (built and run by console-store.sh):
//   console-store store N  db::insert_server_logs as the capture calls it: batches of 4096 lines of one
//                          server with the run's console position, the table pruned to the server's
//                          newest 10,000 rows as it goes
//   console-store plain N  a prepared INSERT loop into the same schema (open_db: same journal mode and
//                          synchronous setting), 4096 lines per transaction, nothing pruned
// Each run starts from a fresh database and stores N lines of about 100 bytes; it prints the lines stored
// per second of its own timing and the rows left.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "support/temp_dir.h"

namespace {

constexpr std::size_t kBatch = 4096;
constexpr const char* kInsert = "INSERT INTO server_logs (server_id, timestamp, level, message) VALUES (?1, ?2, ?3, ?4)";

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The lines as a server prints them: a counter in each, so no two are alike.
std::vector<std::string> lines(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back("[12:34:56] [Server thread/INFO]: Player" + std::to_string(i % 977) +
                  " joined the game (entity " + std::to_string(i) + ")");
  }
  return out;
}

long rows_left(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM server_logs", -1, &st, nullptr);
  sqlite3_step(st);
  const long n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s store|plain LINES\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::size_t n = std::strtoul(argv[2], nullptr, 10);
  const auto texts = lines(n);
  quilm::testing::TempDir dir;
  using Clock = std::chrono::steady_clock;
  Clock::time_point start;
  long left = 0;

  if (mode == "store") {
    if (auto ok = quilm::db::init_db(dir.path()); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().c_str());
      return 1;
    }
    std::int64_t run = 0;
    {
      auto conn = quilm::db::db_conn();
      check(sqlite3_exec(conn->handle(),
                         "INSERT INTO processes (server_id, started_at, status) VALUES ('bench', 1, 'online')",
                         nullptr, nullptr, nullptr),
            conn->handle(), "run row");
      run = sqlite3_last_insert_rowid(conn->handle());
    }
    std::vector<quilm::db::ServerLogLine> batch;
    batch.reserve(kBatch);
    start = Clock::now();
    for (std::size_t i = 0; i < n;) {
      batch.clear();
      for (; i < n && batch.size() < kBatch; ++i) batch.push_back({quilm::db::unix_now(), "INFO", texts[i]});
      if (!quilm::db::insert_server_logs("bench", batch, quilm::db::ConsoleMark{run, i})) {
        std::fprintf(stderr, "a batch was not stored\n");
        return 1;
      }
    }
    const auto took = Clock::now() - start;
    left = rows_left(quilm::db::db_conn()->handle());
    std::printf("{\"mode\":\"store\",\"lines\":%zu,\"lines_per_s\":%.0f,\"rows_left\":%ld}\n", n,
                n / std::chrono::duration<double>(took).count(), left);
    return 0;
  }
  if (mode != "plain") return 2;
  auto conn = quilm::db::open_db(dir.path());
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().c_str());
    return 1;
  }
  sqlite3* db = conn->handle();
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr), db, "prepare");
  start = Clock::now();
  for (std::size_t i = 0; i < n;) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    for (std::size_t in_batch = 0; i < n && in_batch < kBatch; ++i, ++in_batch) {
      sqlite3_bind_text(insert, 1, "bench", -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, quilm::db::unix_now());
      sqlite3_bind_text(insert, 3, "INFO", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 4, texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_STATIC);
      check(sqlite3_step(insert), db, "insert");
      sqlite3_reset(insert);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  }
  const auto took = Clock::now() - start;
  sqlite3_finalize(insert);
  left = rows_left(db);
  std::printf("{\"mode\":\"plain\",\"lines\":%zu,\"lines_per_s\":%.0f,\"rows_left\":%ld}\n", n,
              n / std::chrono::duration<double>(took).count(), left);
  return 0;
}
