#include "commands/profiles.h"

namespace quilm::commands {

core::CommandResult list_profiles(const std::string& server_id) {
  (void)server_id;
  return core::not_available("list_profiles");
}

core::CommandResult create_profile(const std::string& server_id, const std::string& name,
                                   const std::string& config_json) {
  (void)server_id;
  (void)name;
  (void)config_json;
  return core::not_available("create_profile");
}

core::CommandResult activate_profile(const std::string& profile_id) {
  (void)profile_id;
  return core::not_available("activate_profile");
}

}  // namespace quilm::commands
