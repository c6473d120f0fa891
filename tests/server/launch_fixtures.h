#pragma once
// Helpers for the launch, stop and server command tests: server definitions around the fixture server,
// a recording event sink, console rows read back from the test database, fake programs on PATH.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/events.h"
#include "core/runtime.h"
#include "db/database.h"
#include "server/definitions.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quilm::testing {

inline std::string fixture_server() { return built_program("tests/quilm_fixture_server"); }

// Runs a task on the runtime and waits for its result (bounded).
template <typename T>
T run_on_runtime(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto future = boost::asio::co_spawn(core::new_strand(), std::move(task), boost::asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    std::abort();
  }
  return future.get();
}

// Polls `done` every 20 ms until it holds or the time is up; answers whether it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A local-process definition that runs `command` in `install`.
inline server::ServerConfig local_server(std::string id, std::string command, std::optional<std::string> install) {
  server::ServerConfig config;
  config.id = std::move(id);
  config.display_name = config.id;
  config.launch.type = server::LaunchType::local_process;
  config.launch.command = std::move(command);
  config.install_path.current() = std::move(install);
  return config;
}

// The fixture server's launch command with these options.
inline std::string fixture_command(const std::string& options) { return "'" + fixture_server() + "' " + options; }

struct RecordedEvent {
  std::string name;
  std::string payload;
};

class RecordingSink : public core::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  std::vector<RecordedEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

struct LogRow {
  std::int64_t timestamp;
  std::string level;
  std::string message;
  bool operator==(const LogRow&) const = default;
};

// The stored console rows of a server in insert order.
inline std::vector<LogRow> stored_lines(const std::string& server_id) {
  auto guard = db::db_conn();
  auto st = guard->prepare("SELECT timestamp, level, message FROM server_logs WHERE server_id = ?1 ORDER BY id");
  EXPECT_TRUE(st.has_value());
  std::vector<LogRow> rows;
  if (!st) return rows;
  auto all = st->query_all(
      [](const db::Statement& s) -> db::Result<LogRow> {
        return LogRow{*s.get<std::int64_t>(0), *s.get<std::string>(1), *s.get<std::string>(2)};
      },
      server_id);
  if (all) {
    for (auto& row : *all) {
      if (row) rows.push_back(*row);
    }
  }
  return rows;
}

// Writes an executable shell script.
inline void write_script(const std::filesystem::path& file, const std::string& body) {
  write_file(file, "#!/bin/sh\n" + body);
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// Puts `dir` first on PATH for the lifetime of the object.
class PathPrefix {
 public:
  explicit PathPrefix(const std::filesystem::path& dir) {
    const char* old = std::getenv("PATH");
    old_ = old ? old : "/usr/bin:/bin";
    setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
  }
  ~PathPrefix() { setenv("PATH", old_.c_str(), 1); }
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::string old_;
};

}  // namespace quilm::testing
