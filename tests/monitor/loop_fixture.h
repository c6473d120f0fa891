#pragma once
// What the monitor loop tests share: a recording event sink, a registry of plain servers, process-table
// entries and a way to run a task to its end.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/events.h"
#include "server/definitions.h"
#include "server/process_table.h"
#include "server/registry.h"
#include "support/https_server.h"
#include "support/test_registry.h"

namespace quilm::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;
  bool operator==(const RecordedEvent&) const = default;
};

class RecordingSink : public core::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  std::vector<RecordedEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// Installs a recording sink for the life of the object.
class SinkScope {
 public:
  SinkScope() : sink_(std::make_shared<RecordingSink>()) { core::set_event_sink(sink_); }
  ~SinkScope() { core::set_event_sink(nullptr); }
  RecordingSink& operator*() { return *sink_; }
  RecordingSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<RecordingSink> sink_;
};

inline server::ServerConfig server_named(const std::string& id) {
  server::ServerConfig config;
  config.id = id;
  config.display_name = id;
  return config;
}

// The registry holds exactly these servers, each under its own id.
inline void install_servers(const std::vector<std::string>& ids) {
  server::RegistryMap map;
  for (const auto& id : ids) map.emplace(id, server_named(id));
  testing::install_registry(std::move(map));
}

inline void set_process_entry(const std::string& id, std::optional<std::uint32_t> pid, server::ServerState state,
                              std::int64_t started_at = 0) {
  server::process_table().with_lock([&](server::ProcessTable::Map& map) {
    auto& entry = map[id];
    entry.pid = pid;
    entry.state = state;
    entry.started_at = started_at;
  });
}

inline void run_to_end(boost::asio::awaitable<void> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  block_on(
      [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<int> {
        co_await std::move(t);
        co_return 0;
      }(std::move(task)),
      limit);
}

// Polls `done` every 5 ms for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quilm::testing
