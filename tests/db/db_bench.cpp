// Console-line storage: the bookkeeping writer (own lock, fresh statement, one implicit transaction and
// the pruning cadence per line) against plain inserts through one prepared statement in one transaction.
#include <string>

#include <benchmark/benchmark.h>

#include "db/database.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace {

using quilm::db::Connection;

const std::string kLine = "[12:34:56] [Server thread/INFO]: Player joined the game (uuid 0f1e2d3c-4b5a-6978)";

void BM_InsertServerLog(benchmark::State& state) {
  quilm::testing::TempDir dir;
  if (auto ok = quilm::testing::install_test_db(dir.path()); !ok) {
    state.SkipWithError(ok.error().c_str());
    return;
  }
  for (auto _ : state) quilm::db::insert_server_log("bench", "info", kLine);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertServerLog)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PreparedInsertsInOneTransaction(benchmark::State& state) {
  quilm::testing::TempDir dir;
  auto conn = quilm::db::open_db(dir.path());
  if (!conn) {
    state.SkipWithError(conn.error().c_str());
    return;
  }
  auto tx = conn->transaction();
  auto st = conn->prepare("INSERT INTO server_logs (server_id, timestamp, level, message) VALUES (?1, ?2, ?3, ?4)");
  if (!tx || !st) {
    state.SkipWithError("prepare failed");
    return;
  }
  for (auto _ : state) {
    auto r = st->execute("bench", std::int64_t{1765000000}, "info", kLine);
    benchmark::DoNotOptimize(r);
  }
  (void)tx->commit();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreparedInsertsInOneTransaction)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One prepared statement, each line its own implicit transaction: separates the commit cost from the
// statement preparation and locking of the writer.
void BM_PreparedInsertPerLineCommit(benchmark::State& state) {
  quilm::testing::TempDir dir;
  auto conn = quilm::db::open_db(dir.path());
  if (!conn) {
    state.SkipWithError(conn.error().c_str());
    return;
  }
  auto st = conn->prepare("INSERT INTO server_logs (server_id, timestamp, level, message) VALUES (?1, ?2, ?3, ?4)");
  if (!st) {
    state.SkipWithError("prepare failed");
    return;
  }
  for (auto _ : state) {
    auto r = st->execute("bench", std::int64_t{1765000000}, "info", kLine);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreparedInsertPerLineCommit)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
