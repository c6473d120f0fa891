#pragma once
// What the shell tells the page (command answers and events), gathered from any thread and handed to the
// page as one script per turn of the main loop, in the order it was told.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quilm::shell {

class PageScripts {
 public:
  // `schedule` is called when an item lands in an empty batch: it arranges for take() to run once.
  explicit PageScripts(std::function<void()> schedule) : schedule_(std::move(schedule)) {}

  // The answer to the page's call `id`: its JSON value, or the error text when !ok.
  void answer(std::string_view id, bool ok, std::string_view text);
  void event(std::string_view name, std::string_view payload_json);

  // One script delivering everything gathered since the last call, oldest first; empty when nothing is.
  std::string take();

 private:
  void add(std::string item);

  std::function<void()> schedule_;
  std::mutex mutex_;
  std::string items_;  // JSON array elements, comma-separated
};

}  // namespace quilm::shell
