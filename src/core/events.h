#pragma once
// Events pushed to the page. The shell installs the sink once it exists; before that, and in tests
// without a sink, events are dropped. emit_event may be called from any thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers in call order per emitting thread; `payload_json` is one compact JSON value as text (no line
  // break), which the sink passes on without reading it.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Several events of one name at once, in order: as many emit calls, unless the sink can hand them on
  // together.
  virtual void emit_all(std::string_view event, std::vector<std::string> payloads_json) {
    for (auto& payload : payloads_json) emit(event, std::move(payload));
  }
};

void set_event_sink(std::shared_ptr<EventSink> sink);
void emit_event(std::string_view event, std::string payload_json);
void emit_events(std::string_view event, std::vector<std::string> payloads_json);

}  // namespace quilm::core
