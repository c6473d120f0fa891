/*
 * Queues functions under a mutex and runs each batch from a single GLib idle callback.
 */
#include "shell/main_queue.h"

#include <glib.h>

namespace quilm::shell {

void MainQueue::post(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    schedule = !scheduled_;
    scheduled_ = true;
  }
  if (schedule) g_idle_add(&MainQueue::drain, this);
}

int MainQueue::drain(void* self) {
  auto* q = static_cast<MainQueue*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q->mutex_);
    // Emptied under the lock but run outside it: a function that calls post() schedules another
    // idle pass instead of deadlocking.
    batch.swap(q->queue_);
    q->scheduled_ = false;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

}  // namespace quilm::shell
