#pragma once
// An event sink that keeps the parsed payloads of one event, in the order they were raised; `on_kept`, when
// given, hears how many it holds after each one.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.h"

namespace quilm::testing {

class EventLog final : public core::EventSink {
 public:
  explicit EventLog(std::string_view event, std::function<void(std::size_t)> on_kept = {})
      : event_(event), on_kept_(std::move(on_kept)) {}

  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    if (event != event_) return;
    payloads_.push_back(nlohmann::json::parse(payload_json));
    if (on_kept_) on_kept_(payloads_.size());
  }
  std::vector<nlohmann::json> payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

 private:
  const std::string event_;
  const std::function<void(std::size_t)> on_kept_;
  std::mutex mutex_;
  std::vector<nlohmann::json> payloads_;
};

}  // namespace quilm::testing
