#include "core/events.h"

#include <mutex>

namespace quilm::core {
namespace {

std::mutex sink_mutex;
std::shared_ptr<EventSink> current_sink;

}  // namespace

void set_event_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(sink);
}

void emit_event(std::string_view event, std::string payload_json) {
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  if (sink) sink->emit(event, std::move(payload_json));
}

}  // namespace quilm::core
