/*
 * Checks the link that makes a game connect to a server, built from engine, host, port and an
 * optional Steam app id. One table holds both outcomes, a link or an error text, and each row is
 * compared exactly. Several rows break two rules at once, which fixes the order in which the
 * checks report.
 */
#include "client/deep_link.h"

#include <gtest/gtest.h>

namespace quilm::client {
namespace {

using LinkResult = std::expected<std::string, std::string>;

// Builds the error side of the result, so that links and refusals can stand in the same table
// column.
LinkResult refused(std::string text) { return std::unexpected(std::move(text)); }

// The host is trimmed first, Unicode blanks included. An empty host is reported before port 0, and
// bad characters before an unknown engine. The app id stays text, so "00892970" keeps its zeros,
// and it is looked at only for engines whose link needs it: "x" does no harm with rust.
TEST(BuildConnectLink, LinkTableAndChecksInOrder) {
  // One byte more than the longest accepted host, which has 253.
  const std::string long_host(254, 'a');
  struct Case {
    std::string label;
    DeepLinkTarget target;
    LinkResult expected;
  };
  const Case cases[] = {
      {"fivem, trimmed host", {"fivem", " 192.0.2.10\t", 30120, {}}, "fivem://connect/192.0.2.10:30120"},
      {"minecraft, bracketed IPv6", {"minecraft", "[2001:db8::1]", 25565, {}}, "minecraft://[2001:db8::1]:25565"},
      {"minecraft, IPv6 without brackets", {"minecraft", "2001:db8::1", 25565, {}}, "minecraft://2001:db8::1:25565"},
      {"empty brackets", {"minecraft", "[]", 25565, {}}, "minecraft://[]:25565"},
      {"host with a port already", {"minecraft", "192.0.2.10:7777", 25565, {}}, "minecraft://192.0.2.10:7777:25565"},
      {"underscore and dash", {"rust", "play_eu-1.example.org", 28015, {}}, "steam://connect/play_eu-1.example.org:28015"},
      {"engine lower-cased", {"Sons-Of-The-Forest", "h", 8766, {}}, "steam://connect/h:8766"},
      {"garrysmod", {"garrysmod", "h", 27015, {}}, "steam://connect/h:27015"},
      {"ark run link", {"ark", "192.0.2.10", 7777, "346110"}, "steam://run/346110//+connect+192.0.2.10+7777"},
      {"app id with leading zeros", {"valheim", "h", 2456, "00892970"}, "steam://run/00892970//+connect+h+2456"},
      {"253 bytes", {"minecraft", std::string(253, 'a'), 1, {}}, "minecraft://" + std::string(253, 'a') + ":1"},
      {"white space only", {"minecraft", " \u3000 ", 25565, {}}, refused("Server manifest host is empty")},
      {"empty host before port 0", {"minecraft", "", 0, {}}, refused("Server manifest host is empty")},
      {"port 0", {"minecraft", "h", 0, {}}, refused("Server manifest port is 0")},
      {"254 bytes", {"minecraft", long_host, 1, {}},
       refused("Server manifest host contains invalid characters: \"" + long_host + "\"")},
      {"blank inside", {"minecraft", " my server ", 1, {}},
       refused("Server manifest host contains invalid characters: \"my server\"")},
      {"one bracket", {"minecraft", "[2001:db8::1", 1, {}},
       refused("Server manifest host contains invalid characters: \"[2001:db8::1\"")},
      {"quote and control escaped", {"minecraft", "a\"b\x01", 1, {}},
       refused("Server manifest host contains invalid characters: \"a\\\"b\\u{1}\"")},
      {"non-ASCII", {"minecraft", "bücher.example", 1, {}},
       refused("Server manifest host contains invalid characters: \"bücher.example\"")},
      {"host checked before engine", {"satisfactory", "a/b", 1, {}},
       refused("Server manifest host contains invalid characters: \"a/b\"")},
      {"unknown engine", {"Satisfactory", "h", 7777, {}},
       refused("Unsupported engine for connect deep-link: satisfactory")},
      {"no app id", {"valheim", "h", 2456, {}}, refused("Engine 'valheim' requires steamAppId in manifest")},
      {"empty app id", {"valheim", "h", 2456, ""}, refused("Invalid steamAppId for engine 'valheim': ")},
      {"blank among the digits", {"valheim", "h", 2456, "892 970"},
       refused("Invalid steamAppId for engine 'valheim': 892 970")},
      {"app id not needed for connect links", {"rust", "h", 28015, "x"}, "steam://connect/h:28015"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Comparing two std::expected values checks which side is held as well as its content, so a
    // link never equals a refusal.
    EXPECT_EQ(build_connect_link(c.target), c.expected);
  }
}

}  // namespace
}  // namespace quilm::client
