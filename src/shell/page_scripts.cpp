/*
 * Collects answers and events as comma-separated JSON elements and wraps them in one script when
 * taken.
 */
#include "shell/page_scripts.h"

#include <fmt/format.h>

#include "base/json_write.h"

namespace quilm::shell {

void PageScripts::answer(std::string_view id, bool ok, std::string_view text) {
  add(fmt::format(R"(["answer",{},{},{}])", id, ok ? "true" : "false", base::json::quote(text)));
}

void PageScripts::event(std::string_view name, std::string_view payload_json) {
  add(fmt::format(R"(["event",{},{}])", base::json::quote(name), base::json::quote(payload_json)));
}

void PageScripts::add(std::string item) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    // Only the item that finds the batch empty calls schedule_, after the lock is released.
    first = items_.empty();
    if (!first) items_ += ',';
    items_ += item;
  }
  if (first) schedule_();
}

std::string PageScripts::take() {
  std::string items;
  {
    std::lock_guard lock(mutex_);
    items.swap(items_);
  }
  if (items.empty()) return {};
  // The && guard makes the script do nothing on a page without the receiving object.
  return "window.__QUILM_SHELL__&&window.__QUILM_SHELL__.deliver([" + items + "]);";
}

}  // namespace quilm::shell
