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

// Runs `fn` on the blocking pool and resumes the awaiting task with its result; the worker thread is
// free meanwhile.
template <typename F>
auto spawn_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
      [fn = std::move(fn), executor](auto handler) mutable {
        asio::post(blocking_pool(), [fn = std::move(fn), handler = std::move(handler), executor]() mutable {
          std::exception_ptr error;
          std::optional<R> result;
          try {
            result.emplace(fn());
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
            if (error) {
              std::move(handler)(error, R{});
            } else {
              std::move(handler)(nullptr, std::move(*result));
            }
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace quilm::core
