#pragma once
// Sets (or unsets) an environment variable for the life of the object, restoring the earlier value.

#include <optional>
#include <string>

namespace quilm::testing {

class ScopedEnv {
 public:
  // nullopt: the variable is unset.
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quilm::testing
