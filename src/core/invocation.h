#pragma once
// What the shell hands the dispatcher for one command call, and how the call is answered.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quilm::core {

// Answers one call from the page, exactly once. Implementations may be called from any thread.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void resolve(std::string json_value) = 0;  // the result as JSON text
  virtual void reject(std::string error_text) = 0;   // the page's promise rejects with exactly this text
};

struct Invocation {
  std::string command;
  // The argument object as the page sent it; nullopt when the page sent raw bytes instead of JSON.
  std::optional<nlohmann::json> args;
  std::unique_ptr<Resolver> resolver;
};

}  // namespace quilm::core
