/*
 * Checks how the connect command turns a server's registry entry into a deep link and hands it to
 * the platform's URL opener. A run needs a signed-in user, a known id and an entry that yields a
 * valid link before the opener is called. The fixture replaces the opener with a recorder, so the
 * tests can compare the link opened with the link reported, and no program starts. A failure
 * before that point must leave the record unchanged.
 */
#include "packs/connect.h"

#include <mutex>

#include <gtest/gtest.h>

#include "commands/connect.h"
#include "panel/gates_fixture.h"
#include "platform/opener.h"
#include "server/registry.h"
#include "support/command_answer.h"
#include "support/https_server.h"
#include "support/test_registry.h"

namespace quilm::packs {
namespace {

using testing::err;
using testing::ok;

// The id is fixed to "s1", which run() asks for by default, and the display name to the one that
// the error texts quote.
server::ServerConfig config(std::string engine, std::vector<server::PortDef> ports, std::string host) {
  server::ServerConfig c;
  c.id = "s1";
  c.display_name = "Alpha World";
  c.engine = std::move(engine);
  c.ports = std::move(ports);
  c.remote.host = std::move(host);
  return c;
}

server::PortDef port(std::uint16_t number, std::string purpose) { return {number, "udp", std::move(purpose)}; }

class ConnectTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Records the link before it looks at refusal_, so a refused link is in the list too. The lock
    // keeps the list consistent should the command call the opener from another thread.
    platform::set_url_opener([this](const std::string& url) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
      if (refusal_) return std::unexpected(*refusal_);
      return {};
    });
  }
  void TearDown() override {
    // The installed function holds a pointer to this fixture and must be gone before the fixture
    // is destroyed.
    platform::set_url_opener(nullptr);
    testing::install_registry({});
  }

  // Replaces the whole registry, so one server at a time is known.
  static void install(server::ServerConfig c) {
    server::RegistryMap map;
    map.emplace(c.id, std::move(c));
    testing::install_registry(std::move(map));
  }

  testing::Answer run(const std::string& id = "s1") {
    return testing::text_of(testing::block_on(commands::connect_to_server(id)));
  }

  // Returns a copy taken under the lock, which callers can inspect without holding it.
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> refusal_;
};

TEST_F(ConnectTest, NeedsASignedInUserAndAKnownServer) {
  // A complete, connectable server, so the first error can only come from the missing sign-in.
  install(config("fivem", {port(30120, "game")}, "192.0.2.10"));
  EXPECT_EQ(run(), err("Not authenticated"));
  sign_in("member");
  EXPECT_EQ(run("ghost"), err("Server not found: ghost"));
  EXPECT_TRUE(opened().empty());
}

TEST_F(ConnectTest, OpensTheLinkOfEachKind) {
  sign_in("member");
  struct Case {
    std::string label;
    server::ServerConfig server;
    testing::Answer expected;
  };
  auto ark = config("ARK", {port(7777, "game")}, "192.0.2.10");
  ark.client_app_id = "346110";
  auto valheim = config("Valheim", {port(2456, "game")}, "h.example.org");
  auto modded = config("FiveM", {port(30120, "game")}, "h");
  modded.modpack = server::ModpackRef{"https://github.com/x/pack.json", std::nullopt, std::nullopt};
  modded.mods.push_back({"sodium", "Sodium", "mod", "modrinth", true, std::nullopt, false, std::nullopt});
  // A port whose purpose is exactly "game" wins, otherwise the first one listed: with "query" on
  // 27015 and "Game" on 27016 the link gets 27015. The port is checked before the host, as the
  // entry lacking both reports the port. The host is trimmed of Unicode white space too, so one
  // made of blanks and a no-break space counts as empty, while a blank inside it is an error.
  // Engine names appear in lower case in the errors.
  const Case cases[] = {
      {"fivem, host trimmed", config("fivem", {port(30120, "game")}, " 192.0.2.10\t"),
       ok(R"({"uri":"fivem://connect/192.0.2.10:30120","modpack":null})")},
      {"game port over the first", config("rust", {port(27015, "query"), port(27016, "game")}, "h"),
       ok(R"({"uri":"steam://connect/h:27016","modpack":null})")},
      {"first port without a game port", config("rust", {port(27015, "query"), port(27016, "Game")}, "h"),
       ok(R"({"uri":"steam://connect/h:27015","modpack":null})")},
      {"steam run", ark, ok(R"({"uri":"steam://run/346110//+connect+192.0.2.10+7777","modpack":null})")},
      {"minecraft without pack or mods", config("Minecraft", {port(25565, "game")}, "[2001:db8::1]"),
       ok(R"({"uri":"minecraft://[2001:db8::1]:25565","modpack":null})")},
      {"pack and mods of a non-Minecraft server are never fetched", modded,
       ok(R"({"uri":"fivem://connect/h:30120","modpack":null})")},
      {"no port, no host", config("fivem", {}, ""), err("Alpha World has no game port configured")},
      {"white space host", config("fivem", {port(30120, "game")}, " \u00A0 "),
       err("Alpha World is not online yet: it has no public address.")},
      {"port 0", config("fivem", {port(0, "game")}, "h"), err("Server manifest port is 0")},
      {"blank inside the host", config("fivem", {port(1, "game")}, "my server"),
       err("Server manifest host contains invalid characters: \"my server\"")},
      {"unknown engine", config("Satisfactory", {port(7777, "game")}, "h"),
       err("Unsupported engine for connect deep-link: satisfactory")},
      {"steam run without app id", valheim, err("Engine 'valheim' requires steamAppId in manifest")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    install(c.server);
    // The record grows across the cases, so each one is judged by what it adds.
    const auto before = opened().size();
    EXPECT_EQ(run(), c.expected);
    const auto after = opened();
    if (c.expected) {
      // Must stop the test on failure, because back() below needs an element.
      ASSERT_EQ(after.size(), before + 1);
      // Rebuilds the whole answer around the link that was opened, which proves that the reported
      // link is the same one. This works because each successful case has a null modpack.
      EXPECT_EQ(testing::ok(R"({"uri":")" + after.back() + R"(","modpack":null})"), c.expected);
    } else {
      EXPECT_EQ(after.size(), before);
    }
  }
}

TEST_F(ConnectTest, ARefusingOpenerFailsWithItsText) {
  sign_in("member");
  install(config("minecraft", {port(25565, "game")}, "play.example.org"));
  // The opener's own text must reach the user, with the failed link named in front of it.
  refusal_ = "No application is registered as handling this file";
  EXPECT_EQ(run(), err("Failed to open deep link 'minecraft://play.example.org:25565': No application is "
                       "registered as handling this file"));
}

}  // namespace
}  // namespace quilm::packs
