#pragma once
// The application context: the generated configuration the shell is built from.

#include <string>

namespace quilm::shell {

struct AppContext {
  std::string name;
  std::string version;
  std::string identifier;
};

// Called once at start-up on the configuration thread; a constant that fails to parse panics.
AppContext build_app_context();

}  // namespace quilm::shell
