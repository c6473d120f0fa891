#include "commands/settings.h"

namespace quilm::commands {

core::CommandResult get_setting(const std::string& key) {
  (void)key;
  return core::not_available("get_setting");
}

core::CommandResult set_setting(const std::string& key, const std::string& value) {
  (void)key;
  (void)value;
  return core::not_available("set_setting");
}

}  // namespace quilm::commands
