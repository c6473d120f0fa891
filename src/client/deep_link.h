#pragma once
// The game clients' connect links: fivem://, minecraft://, steam://connect/ and steam://run/.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace quilm::client {

struct DeepLinkTarget {
  std::string engine;  // canonical engine id
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> client_app_id;  // Steam application number, for steam://run/ engines
};

// The connect link of the target, checks in this order: host trimmed of white space and not empty
// ("Server manifest host is empty"); port not 0 ("Server manifest port is 0"); host of at most 253
// bytes whose characters (inside the brackets when it is bracketed) are ASCII letters, digits, "-",
// ".", ":" or "_" ("Server manifest host contains invalid characters: \"…\""); the engine id, lower-
// cased, in the link table ("Unsupported engine for connect deep-link: {}"); for steam://run/ engines
// a client app id ("Engine '{}' requires steamAppId in manifest") of ASCII digits only ("Invalid
// steamAppId for engine '{}': {}"). The host goes into the link trimmed, otherwise as written.
std::expected<std::string, std::string> build_connect_link(const DeepLinkTarget& target);

}  // namespace quilm::client
