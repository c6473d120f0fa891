#pragma once
// Runs an awaitable on the process runtime and waits for its result.

#include <chrono>
#include <expected>
#include <future>
#include <ostream>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/runtime.h"

// Readable expected values in test failures.
namespace std {
template <typename T, typename E>
void PrintTo(const expected<T, E>& value, ostream* os) {
  if (value) {
    *os << "value " << ::testing::PrintToString(*value);
  } else {
    *os << "error " << ::testing::PrintToString(value.error());
  }
}
}  // namespace std

namespace quilm::testing {

template <typename T>
T run_task(asio::awaitable<T> task) {
  auto future = asio::co_spawn(core::runtime(), std::move(task), asio::use_future);
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
  }
  return future.get();
}

}  // namespace quilm::testing
