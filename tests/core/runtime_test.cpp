/*
 * Runs coroutines on the runtime and checks how spawn_blocking moves work to another thread and
 * brings a result, an exception or a bare completion back to the waiting task.
 */
#include "core/runtime.h"

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quilm::core {
namespace {

// Runs a task on the runtime and waits for what it produced.
template <typename T>
T run_task(boost::asio::awaitable<T> task) {
  // The handler refers to this local, and get() below waits until it has set a value or an
  // exception.
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(new_strand(), std::move(task), [&done](std::exception_ptr error, T value) {
    if (error) {
      done.set_exception(error);
    } else {
      done.set_value(std::move(value));
    }
  });
  return result.get();
}

TEST(Runtime, BlockingWorkRunsOffTheWorkerAndResumesWithItsResult) {
  const std::string text = "captured by value";
  // The text is passed as a parameter because parameters are copied into the coroutine's frame,
  // while captures stay in the lambda object.
  auto answer = run_task([](std::string owned) -> boost::asio::awaitable<std::string> {
    const auto worker = std::this_thread::get_id();
    auto work = [owned] { return std::pair{owned + "!", std::this_thread::get_id()}; };
    auto [value, pool_thread] = co_await spawn_blocking(std::move(work));
    EXPECT_NE(pool_thread, worker);
    co_return value;
  }(text));
  EXPECT_EQ(answer, "captured by value!");
}

TEST(Runtime, BlockingWorkExceptionReachesTheTask) {
  auto caught = run_task([]() -> boost::asio::awaitable<std::string> {
    try {
      // The exception is rethrown at co_await, so an ordinary catch in the coroutine handles it.
      co_await spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(caught, "disk gone");
}

TEST(Runtime, BlockingWorkWithoutResult) {
  auto ran = run_task([]() -> boost::asio::awaitable<bool> {
    bool flag = false;
    // The task is suspended until the work ends, so the reference to flag stays valid.
    co_await spawn_blocking([&flag] { flag = true; });
    co_return flag;
  }());
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace quilm::core
