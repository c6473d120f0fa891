#pragma once
// A command's answer as text: its JSON text, or its error text.

#include <expected>
#include <string>
#include <utility>

#include "core/command_result.h"

namespace quilm::testing {

using Answer = std::expected<std::string, std::string>;

inline Answer ok(std::string json) { return json; }
inline Answer err(std::string text) { return std::unexpected(std::move(text)); }

inline Answer text_of(const core::CommandResult& r) {
  if (r) return r->text;
  return std::unexpected(r.error());
}

}  // namespace quilm::testing
