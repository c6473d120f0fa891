#pragma once
// The process-wide asynchronous runtime (one io_context on worker threads) and the blocking pool.
// Both are created once, on first use. An exception escaping a task is a panic.
//
// The threading rule. Several worker threads run the one io_context, so two handlers of one task could
// otherwise run at the same moment on two threads: the awaitable operators (`||`, `&&`) and parallel groups
// complete one branch while cancelling the other, a timer's expiry cancels a read, and each of those touches
// the other operation's state. So no task runs on the bare io_context:
// - every task runs on a strand of its own: `spawn` makes one, and code that co_spawns itself passes
//   `new_strand()` (or the strand of the task it belongs to), never `runtime()`;
// - a task's I/O objects (sockets, timers, descriptors) are made from `co_await this_coro::executor`, so
//   their completions run on the task's strand, and are used by that task only; another task or thread that
//   needs one posts to its strand;
// - plain data shared between tasks is guarded by a mutex, which is never held across a co_await.
// An io_context that one thread runs needs no strand: the console captures (server/keeper_link) and the
// headless bridge each have one of their own.
// ThreadSanitizer (scripts/suites/sanitizers, the "tsan" preset) checks the rule under load.

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/panic.h"

namespace quilm::core {

boost::asio::io_context& runtime();
boost::asio::thread_pool& blocking_pool();

// The executor of one task: a strand of the runtime.
using TaskExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
inline TaskExecutor new_strand() { return boost::asio::make_strand(runtime()); }

// Runs `task` detached on `executor` (a strand, or a context that one thread runs); nothing waits for it or
// cancels it.
template <typename Executor>
void spawn_on(const Executor& executor, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
    if (error) panic_from_exception(error);
  });
}

// Runs `task` detached on a strand of its own.
inline void spawn(boost::asio::awaitable<void> task) { spawn_on(new_strand(), std::move(task)); }

// Runs a plain function on the runtime.
inline void spawn(std::function<void()> job) {
  boost::asio::post(runtime(), [job = std::move(job)] {
    try {
      job();
    } catch (...) {
      panic_from_exception(std::current_exception());
    }
  });
}

namespace detail {
template <typename R>
struct BlockingSignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the awaiting task with its result; the worker thread is
// free meanwhile.
//
// In every coroutine: a co_await expression must not hold a temporary that owns memory (a closure
// capturing a string by value, a request builder). g++ 12 destroys such temporaries twice. Name the
// object first: `auto work = [id] {...}; co_await spawn_blocking(std::move(work));`.
//
// An exception from `fn` is rethrown in the awaiting task. The result type must be
// default-constructible (the completion signature carries one on the error path too).
template <typename F>
auto spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Signature = typename detail::BlockingSignature<R>::type;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, Signature>(
      [](auto handler, F fn) {
        boost::asio::post(blocking_pool(), [fn = std::move(fn), handler = std::move(handler)]() mutable {
          auto resume_on = boost::asio::get_associated_executor(handler);
          if constexpr (std::is_void_v<R>) {
            std::exception_ptr error;
            try {
              fn();
            } catch (...) {
              error = std::current_exception();
            }
            boost::asio::post(resume_on, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
          } else {
            std::exception_ptr error;
            R result{};
            try {
              result = fn();
            } catch (...) {
              error = std::current_exception();
            }
            boost::asio::post(resume_on, [handler = std::move(handler), error, result = std::move(result)]() mutable {
              std::move(handler)(error, std::move(result));
            });
          }
        });
      },
      boost::asio::use_awaitable, std::move(fn));
}

}  // namespace quilm::core
