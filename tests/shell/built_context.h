#pragma once
// The generated application context, built once per test program.

#include "shell/app_context.h"

namespace quilm::shell {

inline const AppContext& built_context() {
  static const AppContext context = build_app_context();
  return context;
}

}  // namespace quilm::shell
