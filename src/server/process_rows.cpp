/*
 * Runs the SQL behind the run history, with each function taking its own connection from db_conn()
 * for one statement. A row starts with a null pid, gains its proof in set_process_running, may
 * take status and intent changes, and ends with a close or a delete. The updates return nothing
 * and drop the database's result, so a caller learns of a failure only from the insert. Both
 * readers share read_rows, which yields an empty list when the query fails.
 */
#include "server/process_rows.h"

#include <utility>

#include "db/database.h"

namespace quilm::server {
namespace {

// The order is fixed: read_rows fetches these columns by position, 0 for id up to 9 for
// stopped_at, so a change here needs the same change there.
constexpr const char* kColumns =
    "id, server_id, pid, started_at, status, start_ticks, keeper_pid, keeper_start_ticks, intent, stopped_at";

std::vector<ProcessRow> read_rows(const std::string& sql) {
  std::vector<ProcessRow> rows;
  auto conn = db::db_conn();
  auto st = conn->prepare(sql);
  if (!st) return rows;
  auto read = st->query_all([](const db::Statement& s) -> std::optional<ProcessRow> {
    auto id = s.get<std::int64_t>(0);
    auto server_id = s.get<std::string>(1);
    auto pid = s.get<std::optional<std::int64_t>>(2);
    auto started_at = s.get<std::int64_t>(3);
    auto status = s.get<std::string>(4);
    auto start_ticks = s.get<std::optional<std::int64_t>>(5);
    auto keeper_pid = s.get<std::optional<std::int64_t>>(6);
    auto keeper_ticks = s.get<std::optional<std::int64_t>>(7);
    auto intent = s.get<std::optional<std::string>>(8);
    auto stopped_at = s.get<std::optional<std::int64_t>>(9);
    // For the nullable columns these test whether the read itself worked, not whether the value is
    // null. A null pid passes and stays empty in the row, while a column that cannot be read drops
    // the whole row.
    if (!id || !server_id || !pid || !started_at || !status || !start_ticks || !keeper_pid || !keeper_ticks ||
        !intent || !stopped_at) {
      return std::nullopt;
    }
    auto ticks = [](const std::optional<std::int64_t>& v) -> std::optional<std::uint64_t> {
      // A negative number cannot be a start time, and casting it would give a huge unsigned one,
      // so it reads as absent.
      if (!v || *v < 0) return std::nullopt;
      return static_cast<std::uint64_t>(*v);
    };
    return ProcessRow{*id,           std::move(*server_id), *pid,    *started_at,         std::move(*status),
                      ticks(*start_ticks), *keeper_pid,     ticks(*keeper_ticks), std::move(*intent), *stopped_at};
  });
  if (!read) return rows;
  for (auto& row : *read) {
    if (row) rows.push_back(std::move(*row));
  }
  return rows;
}

std::optional<std::int64_t> stored(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

}  // namespace

std::expected<std::int64_t, std::string> insert_process_row(std::string_view server_id, std::int64_t started_at) {
  auto conn = db::db_conn();
  auto inserted = conn->execute(
      "INSERT INTO processes (server_id, pid, started_at, status) VALUES (?1, NULL, ?2, 'starting')", server_id,
      started_at);
  if (!inserted) return std::unexpected(inserted.error().message);
  // The id is kept per connection, so it must be read from the one that ran the insert.
  return conn->last_insert_rowid();
}

// Only an open row is changed, so a late call cannot turn a closed run back to online.
void set_process_running(std::int64_t row, const RunProof& proof, std::int64_t started_at) {
  auto conn = db::db_conn();
  std::optional<std::int64_t> keeper_pid;
  if (proof.keeper_pid) keeper_pid = *proof.keeper_pid;
  (void)conn->execute(
      "UPDATE processes SET pid = ?2, started_at = ?3, status = 'online', start_ticks = ?4, keeper_pid = ?5, "
      "keeper_start_ticks = ?6 WHERE id = ?1 AND stopped_at IS NULL",
      row, static_cast<std::int64_t>(proof.pid), started_at, stored(proof.start_ticks), keeper_pid,
      stored(proof.keeper_start_ticks));
}

void set_process_status(std::int64_t row, std::string_view status) {
  auto conn = db::db_conn();
  (void)conn->execute("UPDATE processes SET status = ?2 WHERE id = ?1 AND stopped_at IS NULL", row, status);
}

void set_process_intent(std::int64_t row, std::optional<std::string_view> intent) {
  auto conn = db::db_conn();
  (void)conn->execute("UPDATE processes SET intent = ?2 WHERE id = ?1", row, intent);
}

void close_process_row(std::int64_t row, std::int64_t stopped_at, std::optional<int> exit_code, std::string_view status) {
  auto conn = db::db_conn();
  (void)conn->execute("UPDATE processes SET stopped_at = ?2, exit_code = ?3, status = ?4 WHERE id = ?1", row,
                      stopped_at, exit_code, status);
}

void delete_process_row(std::int64_t row) {
  auto conn = db::db_conn();
  (void)conn->execute("DELETE FROM processes WHERE id = ?1", row);
}

std::vector<ProcessRow> open_process_rows() {
  return read_rows(std::string("SELECT ") + kColumns + " FROM processes WHERE stopped_at IS NULL ORDER BY id");
}

std::vector<ProcessRow> latest_process_rows() {
  // The highest id stands for the newest launch: with rows 3 and 7 of one server and row 5 of
  // another, this returns 5 and then 7.
  return read_rows(std::string("SELECT ") + kColumns +
                   " FROM processes WHERE id IN (SELECT MAX(id) FROM processes GROUP BY server_id) ORDER BY id");
}

}  // namespace quilm::server
