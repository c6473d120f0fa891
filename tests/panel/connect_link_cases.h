/*
 * Holds one table of links with the verdict expected for each, so that separate suites can put the
 * same inputs through their own code. Every call to the table function builds a new vector, so a
 * suite may change its copy without touching another's.
 */
#pragma once
// Connect links a panel may send, and whether the registry and the cache take them.

#include <string>
#include <vector>

namespace quilm::testing {

struct ConnectLinkCase {
  std::string label;
  std::string link;
  // True for the empty link as well, so empty counts as a valid value and not as a broken link.
  bool accepted;
};

// The link a server file carries before any overlay.
inline const std::string kFileConnectLink = "steam://connect/file.example.org:27015";

inline std::vector<ConnectLinkCase> connect_link_cases() {
  // This prefix is 25 bytes long, so the two length cases add 2023 and 2024 letters to reach
  // exactly 2048 and 2049 bytes, either side of the limit.
  const std::string https = "https://play.example.org/";
  return {
      {"empty", "", true},
      {"steam connect", "steam://connect/192.0.2.10:27015", true},
      {"steam run", "steam://run/346110//+connect+192.0.2.10+7777", true},
      {"fivem connect", "fivem://connect/192.0.2.10:30120", true},
      {"minecraft", "minecraft://[2001:db8::1]:25565", true},
      {"https with a port", "https://play.example.org:8443/join?server=alpha", true},
      {"2048 bytes", https + std::string(2048 - https.size(), 'a'), true},
      {"2049 bytes", https + std::string(2049 - https.size(), 'a'), false},
      {"file", "file:///etc/passwd", false},
      {"javascript", "javascript:alert(1)", false},
      {"data", "data:text/html,<script>alert(1)</script>", false},
      {"http", "http://play.example.org/", false},
      {"steam uninstall", "steam://uninstall/440", false},
      {"steam connect in capitals", "STEAM://connect/192.0.2.10:27015", false},
      {"https without a host", "https://", false},
      {"minecraft with a broken host", "minecraft://[2001:db8::1:25565", false},
      {"a space", "steam://connect/192.0.2.10:27015 -console", false},
      {"a line feed", "steam://connect/192.0.2.10:27015\n", false},
      {"a tab", "https://play.example.org/\tx", false},
      {"a no-break space", "https://play.example.org/\xC2\xA0x", false},
      {"a C1 control", "https://play.example.org/\xC2\x9Bx", false},
      {"DEL", "https://play.example.org/\x7Fx", false},
  };
}

}  // namespace quilm::testing
