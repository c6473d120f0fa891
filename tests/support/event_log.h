#pragma once
// An event sink that keeps the parsed payloads of one event, in the order they were raised.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.h"

namespace quilm::testing {

class EventLog final : public core::EventSink {
 public:
  explicit EventLog(std::string_view event) : event_(event) {}

  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    if (event == event_) payloads_.push_back(nlohmann::json::parse(payload_json));
  }
  std::vector<nlohmann::json> payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

 private:
  const std::string event_;
  std::mutex mutex_;
  std::vector<nlohmann::json> payloads_;
};

}  // namespace quilm::testing
