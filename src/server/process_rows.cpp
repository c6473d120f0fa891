#include "server/process_rows.h"

#include <utility>

#include "db/database.h"

namespace quilm::server {

std::expected<std::int64_t, std::string> insert_process_row(std::string_view server_id, std::int64_t started_at) {
  auto conn = db::db_conn();
  auto inserted = conn->execute(
      "INSERT INTO processes (server_id, pid, started_at, status) VALUES (?1, NULL, ?2, 'starting')", server_id,
      started_at);
  if (!inserted) return std::unexpected(inserted.error().message);
  return conn->last_insert_rowid();
}

void set_process_running(std::int64_t row, std::uint32_t pid, std::int64_t started_at) {
  auto conn = db::db_conn();
  (void)conn->execute("UPDATE processes SET pid = ?2, started_at = ?3, status = 'online' WHERE id = ?1 AND stopped_at IS NULL", row, pid,
                      started_at);
}

void set_process_status(std::int64_t row, std::string_view status) {
  auto conn = db::db_conn();
  (void)conn->execute("UPDATE processes SET status = ?2 WHERE id = ?1 AND stopped_at IS NULL", row, status);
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
  std::vector<ProcessRow> rows;
  auto conn = db::db_conn();
  auto st = conn->prepare(
      "SELECT id, server_id, pid, started_at, status FROM processes WHERE stopped_at IS NULL ORDER BY id");
  if (!st) return rows;
  auto read = st->query_all([](const db::Statement& s) -> std::optional<ProcessRow> {
    auto id = s.get<std::int64_t>(0);
    auto server_id = s.get<std::string>(1);
    auto pid = s.get<std::optional<std::int64_t>>(2);
    auto started_at = s.get<std::int64_t>(3);
    auto status = s.get<std::string>(4);
    if (!id || !server_id || !pid || !started_at || !status) return std::nullopt;
    return ProcessRow{*id, std::move(*server_id), *pid, *started_at, std::move(*status)};
  });
  if (!read) return rows;
  for (auto& row : *read) {
    if (row) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace quilm::server
