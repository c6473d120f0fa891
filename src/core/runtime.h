#pragma once
// The process-wide asynchronous runtime (one io_context on worker threads) and the blocking pool.
// Both are created once, on first use. An exception escaping a task is a panic.

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "core/panic.h"

namespace quilm::core {

asio::io_context& runtime();
asio::thread_pool& blocking_pool();

// Runs `task` detached on the runtime; nothing waits for it or cancels it.
inline void spawn(asio::awaitable<void> task) {
  asio::co_spawn(runtime(), std::move(task), [](std::exception_ptr error) {
    if (error) panic_from_exception(error);
  });
}

// Runs a plain function on the runtime.
inline void spawn(std::function<void()> job) {
  asio::post(runtime(), [job = std::move(job)] {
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
  return asio::async_initiate<const asio::use_awaitable_t<>, Signature>(
      [](auto handler, F fn) {
        asio::post(blocking_pool(), [fn = std::move(fn), handler = std::move(handler)]() mutable {
          auto resume_on = asio::get_associated_executor(handler);
          if constexpr (std::is_void_v<R>) {
            std::exception_ptr error;
            try {
              fn();
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(resume_on, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
          } else {
            std::exception_ptr error;
            R result{};
            try {
              result = fn();
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(resume_on, [handler = std::move(handler), error, result = std::move(result)]() mutable {
              std::move(handler)(error, std::move(result));
            });
          }
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace quilm::core
