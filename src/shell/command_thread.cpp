/*
 * Callers queue jobs under the mutex, and the single worker takes them from the front until it is
 * told to stop and the queue is empty.
 */
#include "shell/command_thread.h"

#include "core/panic.h"

namespace quilm::shell {

CommandThread::CommandThread() : thread_([this] { loop(); }) {}

CommandThread::~CommandThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void CommandThread::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

void CommandThread::loop() {
  // Panics in command bodies name the thread the commands have always run on.
  core::set_thread_name("main");
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Stopping ends the loop only once the queue is drained.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs unlocked, so a job may itself post another.
    job();
  }
}

}  // namespace quilm::shell
