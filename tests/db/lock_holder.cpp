// Usage: quilm_db_lock_holder DB_FILE HOLD_MS READY_FILE
// Takes the write lock of DB_FILE ("BEGIN IMMEDIATE"), creates READY_FILE, holds the lock for HOLD_MS
// milliseconds, then rolls back and exits 0.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "db/sqlite.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DB_FILE HOLD_MS READY_FILE\n", argv[0]);
    return 2;
  }
  auto conn = quilm::db::Connection::open(argv[1]);
  if (!conn) {
    std::fprintf(stderr, "open: %s\n", conn.error().message.c_str());
    return 1;
  }
  if (auto ok = conn->execute_batch("BEGIN IMMEDIATE; INSERT INTO app_settings (key, value) VALUES ('holder', 'x');");
      !ok) {
    std::fprintf(stderr, "lock: %s\n", ok.error().message.c_str());
    return 1;
  }
  std::ofstream(argv[3]) << "ready\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(argv[2])));
  (void)conn->execute_batch("ROLLBACK;");
  return 0;
}
