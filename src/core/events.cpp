/*
 * Keeps one process-wide sink behind a mutex. Emitters copy the shared pointer under the lock and
 * call the sink without it, so a sink may emit again without deadlock, and a replaced one lives
 * until running calls end.
 */
#include "core/events.h"

#include <mutex>

namespace quilm::core {
namespace {

std::mutex sink_mutex;
std::shared_ptr<EventSink> current_sink;

std::shared_ptr<EventSink> sink() {
  std::lock_guard lock(sink_mutex);
  return current_sink;
}

}  // namespace

void set_event_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(sink);
}

void emit_event(std::string_view event, std::string payload_json) {
  if (auto s = sink()) s->emit(event, std::move(payload_json));
}

void emit_events(std::string_view event, std::vector<std::string> payloads_json) {
  if (payloads_json.empty()) return;
  if (auto s = sink()) s->emit_all(event, std::move(payloads_json));
}

}  // namespace quilm::core
