#include "shell/app_context.h"

#include "core/app_identity.h"

namespace quilm::shell {

AppContext build_app_context() {
  return AppContext{std::string(core::kAppName), std::string(core::kAppVersion), std::string(core::kAppIdentifier)};
}

}  // namespace quilm::shell
