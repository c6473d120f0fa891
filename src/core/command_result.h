#pragma once
// What every command body ends in: one JSON value (as text) or the exact error text the page sees.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quilm::core {

struct Json {
  std::string text;  // one serialised JSON value
};

using CommandResult = std::expected<Json, std::string>;
using AsyncCommandResult = boost::asio::awaitable<CommandResult>;

inline CommandResult json_null() { return Json{"null"}; }

// The answer of a command whose body has not landed in this build.
inline CommandResult not_available(std::string_view command) {
  return std::unexpected(std::string(command) + " is not available in this build");
}

}  // namespace quilm::core
