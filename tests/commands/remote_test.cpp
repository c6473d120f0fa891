// The three remote-console commands end to end: sessions and audit rows in a real database, the
// registry, the fake credential store and the loopback consoles.
#include "commands/remote.h"

#include <memory>
#include <tuple>

#include <gtest/gtest.h>

#include "db/database.h"
#include "platform/credential_store.h"
#include "remote/fake_consoles.h"
#include "remote/rcon_packet.h"
#include "remote/rcon_password.h"
#include "remote/run_task.h"
#include "server/registry.h"
#include "support/audit_rows.h"
#include "support/temp_dir.h"
#include "support/test_registry.h"
#include "support/test_db.h"
#include "support/fake_credential_store.h"
#include "support/caches.h"

namespace quilm::commands {
namespace {

using namespace std::string_literals;
using server::RconProtocol;
using testing::run_task;

using testing::audit_rows;
using testing::AuditRow;

// Gives a test its own database directory, a fake credential store it can inspect and an empty
// registry. Helpers turn a command's outcome into one string, so a single comparison covers
// success and failure alike.
class RemoteCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::install_test_db(dir_.path()));
    store_ = std::make_shared<testing::FakeCredentialStore>();
    testing::install_credential_store(store_);
    // Cached passwords outlive a fixture. One left by an earlier test would answer instead of the
    // new store and falsify the counts taken from `reads()`.
    testing::clear_rcon_password_cache();
    testing::install_registry({});
  }
  void TearDown() override {
    testing::install_credential_store(nullptr);
    testing::clear_rcon_password_cache();
  }

  // The guard lives until the helper returns, so it is released before a command under test needs
  // the database. A failed ASSERT here leaves the helper but not the calling test.
  void sql(const std::string& text) {
    auto guard = db::db_conn();
    ASSERT_TRUE(guard->execute_batch(text)) << text;
  }

  // `permissions` and `server_roles` are pasted in as SQL, so a JSON value must bring its own
  // single quotes while NULL stays bare. The session id is fixed at 's1'; tests that sign in
  // repeatedly delete the old row first.
  void sign_in(const std::string& role, const std::string& permissions = "NULL",
               const std::string& server_roles = "NULL") {
    sql("INSERT INTO user_sessions (id, user_id, username, role, expires_at, created_at, permissions_json, "
        "server_roles_json) VALUES ('s1', 'u-1', 'ann', '" + role + "', strftime('%s','now') + 3600, "
        "strftime('%s','now'), " + permissions + ", " + server_roles + ")");
  }

  // Adds to the servers already registered, because the accumulated map is installed again as a
  // whole. Reusing a key replaces that entry.
  void add_server(const std::string& key, RconProtocol protocol, std::uint16_t port, std::string host = "") {
    server::ServerConfig config;
    config.id = key;
    config.remote.host = std::move(host);
    config.rcon.port = port;
    config.rcon.protocol = protocol;
    servers_[key] = config;
    testing::install_registry(servers_);
  }

  // Results as comparable text: "json {text}" or "error {text}".
  static std::string shown(const core::CommandResult& result) {
    return result ? "json " + result->text : "error " + result.error();
  }
  static std::string json(const std::string& text) { return "json " + text; }
  static std::string error(const std::string& text) { return "error " + text; }

  // Sending is a coroutine and needs `run_task` to drive it to its result; saving and getting a
  // password return directly.
  std::string send(const std::string& server_id, const std::string& command) {
    return shown(run_task(send_rcon_command(server_id, command)));
  }
  std::string save(const std::string& server_id, const std::string& password) {
    return shown(commands::save_rcon_password(server_id, password));
  }
  std::string get(const std::string& server_id) { return shown(commands::get_rcon_password(server_id)); }

  testing::TempDir dir_;
  std::shared_ptr<testing::FakeCredentialStore> store_;
  server::RegistryMap servers_;
};

// The fourth row breaks two rules at once, 4087 bytes and an unknown server, and must report the
// length, which fixes the order of those checks. The last row shows that the moderator role on a
// server does not include rcon.access.
TEST_F(RemoteCommandsTest, RefusalsComeInOrderAndWriteNoRow) {
  testing::FakeSourceRconServer fake;
  add_server("mc", RconProtocol::minecraft_rcon, fake.port());
  // A null `role` means no session row at all. The two fields after it are SQL text, as `sign_in`
  // expects.
  struct Case {
    const char* role;
    const char* permissions;
    const char* server_roles;
    std::string server;
    std::string command;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, "", "", "mc", "list", error("Not authenticated")},
      {"member", "NULL", "NULL", "mc", "list", error("Permission denied: rcon.access (server: mc)")},
      {"member", "'[\"rcon.access\"]'", "NULL", "mc", std::string(4087, 'a'),
       error("Command too long (max 4086 bytes for RCON)")},
      {"member", "'[\"rcon.access\"]'", "NULL", "nope", std::string(4087, 'a'),
       error("Command too long (max 4086 bytes for RCON)")},
      {"member", "'[\"rcon.access\"]'", "NULL", "nope", "list", error("Server not found: nope")},
      {"member", "NULL", "'{\"mc\":\"moderator\"}'", "mc", "list", error("Permission denied: rcon.access (server: mc)")},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM user_sessions");
    if (c.role) sign_in(c.role, c.permissions, c.server_roles);
    EXPECT_EQ(send(c.server, c.command), c.expected) << c.server << " " << c.command.size();
  }
  // A refusal has to come before any side effect: no audit row, no connection to the console and
  // no password read.
  EXPECT_EQ(audit_rows(), std::vector<AuditRow>{});
  EXPECT_EQ(fake.connections(), 0);
  EXPECT_EQ(store_->reads(), 0);
}

// The send limit counts bytes but the audit text is cut at 128 characters, so the three commands
// are chosen to tell the two units apart.
TEST_F(RemoteCommandsTest, LongestCommandIsSentAndAuditedByCharacters) {
  testing::SourceRconOptions options;
  // Answering with the received size makes the reply itself prove that the whole command arrived.
  options.answer = [](const std::string& command) { return std::to_string(command.size()); };
  testing::FakeSourceRconServer fake(options);
  add_server("mc", RconProtocol::source_rcon, fake.port());
  // The admin role on this one server is enough to send; no global permission is given.
  sign_in("member", "NULL", "'{\"mc\":\"admin\"}'");
  std::string multibyte;
  // Two bytes per character: 128 characters take 256 bytes. A cut at 128 bytes would keep half of
  // them, so the full text expected in the audit row shows that characters are counted.
  for (int i = 0; i < 128; ++i) multibyte += "\xC3\xA9";
  const std::string longest(4086, 'b');
  const std::string two_hundred(200, 'c');

  EXPECT_EQ(send("mc", longest), json("\"4086\""));
  EXPECT_EQ(send("mc", two_hundred), json("\"200\""));
  EXPECT_EQ(send("mc", multibyte), json("\"256\""));
  const auto packets = fake.packets();  // each command followed by its end marker
  // Three commands at two packets each make six. The assert stops the test before the indexing
  // below could run past the end.
  ASSERT_EQ(packets.size(), 6u);
  EXPECT_EQ(packets[0].body.size(), 4086u);
  EXPECT_EQ(packets[1].id, remote::kRconMarkerId);
  EXPECT_EQ(audit_rows(), (std::vector<AuditRow>{{"u-1", "rcon_command", "mc", std::string(128, 'b')},
                                                 {"u-1", "rcon_command", "mc", std::string(128, 'c')},
                                                 {"u-1", "rcon_command", "mc", multibyte}}));
}

// Nothing listens on the port, so the connection fails after the checks have passed. Unlike a
// refusal, such an attempt must stay in the audit log.
TEST_F(RemoteCommandsTest, FailedAttemptKeepsItsAuditRow) {
  add_server("mc", RconProtocol::source_rcon, testing::closed_port());
  sign_in("owner");
  EXPECT_EQ(send("mc", "list"), error("Connection refused (os error 111)"));
  EXPECT_EQ(audit_rows(), (std::vector<AuditRow>{{"u-1", "rcon_command", "mc", "list"}}));
}

TEST_F(RemoteCommandsTest, EveryProtocolReachesItsClientOnLoopback) {
  sign_in("admin");
  testing::SourceRconOptions source_options;
  source_options.password = "pw";
  testing::FakeSourceRconServer source(source_options);
  // The reply carries four 0xFF bytes and the word "print" ahead of its text. Both must be gone
  // from the answer, while the trailing newline stays.
  testing::FakeFivemServer fivem({"\xFF\xFF\xFF\xFFprint fivem says hi\n"s});
  testing::TelnetOptions telnet_options;
  telnet_options.password = "pw";
  testing::FakeTelnetServer telnet(telnet_options);
  testing::FakeRestConsole rest;

  struct Case {
    RconProtocol protocol;
    std::uint16_t port;
    std::string expected;
  };
  // The first five protocols share one fake because they speak the same wire format. In the REST
  // row the answer contains JSON and is itself encoded as a JSON string, hence the doubled
  // escaping.
  const Case cases[] = {
      {RconProtocol::source_rcon, source.port(), "\"ran status\""},
      {RconProtocol::minecraft_rcon, source.port(), "\"ran status\""},
      {RconProtocol::vrising_rcon, source.port(), "\"ran status\""},
      {RconProtocol::valheim_rcon, source.port(), "\"ran status\""},
      {RconProtocol::palworld_rcon, source.port(), "\"ran status\""},
      {RconProtocol::fivem_txadmin, fivem.port(), "\"fivem says hi\\n\""},
      {RconProtocol::sdtd_telnet, telnet.port(), "\"Executing command 'status'\\r\\nDone.\""},
      {RconProtocol::rest, rest.port(), "\"did {\\\"command\\\":\\\"status\\\"}\""},
  };
  for (const auto& c : cases) {
    // The enum value makes the key unique, so every protocol gets its own registry entry and its
    // own stored password.
    const std::string key = "srv" + std::to_string(static_cast<int>(c.protocol));
    add_server(key, c.protocol, c.port);  // empty host: 127.0.0.1
    ASSERT_TRUE(remote::store_rcon_password(key, "pw"));
    EXPECT_EQ(send(key, "status"), json(c.expected)) << key;
  }
  // This protocol has no login step: the password travels inside the command datagram. The REST
  // console gets it as a bearer token instead.
  EXPECT_EQ(fivem.datagrams(), std::vector<std::string>{"\xFF\xFF\xFF\xFFrcon pw status"});
  ASSERT_EQ(rest.requests().size(), 1u);
  EXPECT_EQ(rest.requests()[0].authorization, "Bearer pw");
}

TEST_F(RemoteCommandsTest, PasswordIsReadOnceUntilSaved) {
  testing::SourceRconOptions options;
  options.password = "right";
  testing::FakeSourceRconServer fake(options);
  add_server("mc", RconProtocol::minecraft_rcon, fake.port(), "127.0.0.1");
  sign_in("owner");

  // No password stored: the command goes unauthenticated, the server hangs up, the answer is empty.
  EXPECT_EQ(send("mc", "list"), json("\"\""));
  EXPECT_EQ(send("mc", "list"), json("\"\""));
  // Two sends but one read: the absence of a password is cached as well, not just a password that
  // was found.
  EXPECT_EQ(store_->reads(), 1);

  EXPECT_EQ(save("mc", "wrong"), json("null"));
  EXPECT_EQ(send("mc", "list"), error("RCON authentication failed: wrong password"));
  EXPECT_EQ(save("mc", "right"), json("null"));
  EXPECT_EQ(send("mc", "list"), json("\"ran list\""));
  EXPECT_EQ(send("mc", "list"), json("\"ran list\""));
  // One read before the first save and one after each of the two saves make three. The repeated
  // send with the right password adds none.
  EXPECT_EQ(store_->reads(), 3);
}

// Being owner of the server is not enough to save its password; settings.manage must be held
// globally, by explicit grant or through the admin role.
TEST_F(RemoteCommandsTest, SavePasswordNeedsTheGlobalPermission) {
  struct Case {
    const char* role;
    const char* permissions;
    const char* server_roles;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, "", "", error("Not authenticated")},
      {"member", "NULL", "'{\"mc\":\"owner\"}'", error("Permission denied: settings.manage")},
      {"member", "'[\"rcon.access\"]'", "NULL", error("Permission denied: settings.manage")},
      {"member", "'[\"settings.manage\"]'", "NULL", json("null")},
      {"admin", "NULL", "NULL", json("null")},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM user_sessions");
    if (c.role) sign_in(c.role, c.permissions, c.server_roles);
    // Restores the old value for every row. Otherwise "after" from a successful row could hide a
    // refused save that wrote anyway.
    store_->put_raw(remote::kRconService, "mc", "before");
    EXPECT_EQ(save("mc", "after"), c.expected) << (c.role ? c.role : "signed out");
    EXPECT_EQ(store_->stored(remote::kRconService, "mc"), c.expected == json("null") ? "after" : "before");
  }
}

// The registry is empty here, so saving does not require a known server. An empty password is
// accepted and stored as an entry.
TEST_F(RemoteCommandsTest, SaveFailureTextsAndAnyServerId) {
  sign_in("owner");
  EXPECT_EQ(save("not-in-catalogue", ""), json("null"));
  EXPECT_EQ(store_->stored(remote::kRconService, "not-in-catalogue"), "");
  // The limit of 2560 counts two per ASCII character: 1281 comes to 2562 and is refused, 1280
  // comes to exactly 2560 and fits.
  EXPECT_EQ(save("mc", std::string(1281, 'x')),
            error("Attribute 'password' is longer than platform limit of 2560 chars"));
  EXPECT_EQ(save("mc", std::string(1280, 'x')), json("null"));
  EXPECT_EQ(save(std::string(514, 'i'), "pw"),
            error("Attribute 'user' is longer than platform limit of 513 chars"));
  // With valid input, the store's own failure text must reach the caller.
  store_->set_write_error(platform::credential_no_entry());
  EXPECT_EQ(save("mc", "pw"), error("No matching entry found in secure storage"));
}

// The answer is true or false and does not reveal the password. An entry holding an empty password
// counts as present, and a missing entry is false, not an error.
TEST_F(RemoteCommandsTest, GetPasswordAnswersPresenceOnly) {
  EXPECT_EQ(get("mc"), error("Not authenticated"));
  sign_in("member");  // any signed-in user
  store_->put_raw(remote::kRconService, "empty", "");
  store_->put_raw(remote::kRconService, "set", "hunter2");
  // A lone 0xFF byte is not valid UTF-8. Its error shows that the stored value is decoded even
  // though just its presence is reported.
  store_->put_raw(remote::kRconService, "bad", "\xFF");
  EXPECT_EQ(get("empty"), json("true"));
  EXPECT_EQ(get("set"), json("true"));
  EXPECT_EQ(get("never"), json("false"));
  EXPECT_EQ(get("bad"), error("Password cannot be UTF-8 encoded"));
  // The same id answered true a moment ago, so this error also shows that presence is looked up in
  // the store again, not remembered.
  store_->set_read_error(platform::credential_no_access("locked"));
  EXPECT_EQ(get("set"), error("Couldn't access platform secure storage: locked"));
}

}  // namespace
}  // namespace quilm::commands
