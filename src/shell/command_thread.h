#pragma once
// One thread that runs the page's commands one at a time, in the order they were posted: synchronous
// bodies (database, file system, keyring) block it, never the window's main loop or an HTTP worker.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quilm::shell {

class CommandThread {
 public:
  CommandThread();
  // Runs what was posted before, then joins.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  void post(std::move_only_function<void()> job);

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quilm::shell
