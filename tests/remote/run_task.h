#pragma once
// Runs an awaitable on the process runtime and waits for its result.

#include <chrono>
#include <expected>
#include <ostream>

#include <gtest/gtest.h>

#include "support/https_server.h"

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

// A task that does not finish within 30 seconds ends the test run.
template <typename T>
T run_task(boost::asio::awaitable<T> task) {
  return block_on(std::move(task), std::chrono::seconds(30));
}

}  // namespace quilm::testing
