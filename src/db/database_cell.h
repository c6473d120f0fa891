#pragma once
// The process cell `DB` behind db_conn() and the two writers' call counters: database.cpp's own,
// and the tests' installer of a fresh database (tests/support/test_db.h).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "db/sqlite.h"

namespace quilm::db::detail {

struct Cell {
  std::mutex lock;      // guards the connection
  std::mutex set_lock;  // serialises setting the cell
  std::unique_ptr<Connection> owned;
  std::atomic<Connection*> conn{nullptr};
  std::atomic<std::uint32_t> server_log_calls{0};
  std::atomic<std::uint32_t> audit_calls{0};
};

Cell& cell();

}  // namespace quilm::db::detail
