/*
 * Groups console batches from concurrent callers into shared database transactions. A caller
 * queues its batch and suspends; if no writer is running, it also starts one on the blocking pool.
 * The writer takes the whole queue, round after round, and resumes each caller with the result of
 * its transaction. The mutex is held only to touch the queue, not during database work.
 */
#include "server/console_writer.h"

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.h"

namespace quilm::server {
namespace {

struct Pending {
  // Points at the suspended caller's batch, so it is valid only until done is called.
  const db::ConsoleBatch* batch;
  std::move_only_function<void(bool)> done;
};

struct Queue {
  std::mutex mutex;
  std::vector<Pending> pending;  // guarded by mutex
  bool writing = false;          // a writer runs on the blocking pool; guarded by mutex
};

Queue& queue() {
  // Never destroyed: a writer may still run while the process exits.
  static auto* q = new Queue();
  return *q;
}

// Writes what is queued, one transaction a round, until nothing is.
void write_queued() {
  Queue& q = queue();
  std::vector<Pending> round;
  std::vector<db::ConsoleBatch> batches;
  for (;;) {
    {
      std::lock_guard lock(q.mutex);
      round.swap(q.pending);
      if (round.empty()) {
        // Cleared under the same lock that saw the queue empty, so a batch added later starts a
        // new writer.
        q.writing = false;
        return;
      }
    }
    batches.clear();
    for (const auto& pending : round) batches.push_back(*pending.batch);
    const bool stored = db::insert_console_batches(batches);
    // From here on a caller may resume and free what its batch views.
    for (auto& pending : round) pending.done(stored);
    round.clear();
  }
}

}  // namespace

boost::asio::awaitable<bool> store_console_batch(const db::ConsoleBatch& batch) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
      [](auto handler, const db::ConsoleBatch* batch) {
        auto done = [handler = std::move(handler)](bool stored) mutable {
          auto resume_on = boost::asio::get_associated_executor(handler);
          // Resumes the caller on its own executor, not on the writer's thread.
          boost::asio::post(resume_on, [handler = std::move(handler), stored]() mutable { std::move(handler)(stored); });
        };
        Queue& q = queue();
        bool start = false;
        {
          std::lock_guard lock(q.mutex);
          q.pending.push_back(Pending{batch, std::move(done)});
          // True only when no writer was running.
          start = !std::exchange(q.writing, true);
        }
        if (start) boost::asio::post(core::blocking_pool(), write_queued);
      },
      boost::asio::use_awaitable, &batch);
}

}  // namespace quilm::server
