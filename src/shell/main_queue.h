#pragma once
// Runs functions on the GTK main thread in the order they were posted, from any thread.

#include <deque>
#include <functional>
#include <mutex>

namespace quilm::shell {

class MainQueue {
 public:
  void post(std::function<void()> fn);

 private:
  static int drain(void* self);  // a GLib idle source: gboolean (gpointer)

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
};

}  // namespace quilm::shell
