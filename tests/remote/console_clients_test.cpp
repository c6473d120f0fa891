#include "remote/console_clients.h"

#include <chrono>

#include <gtest/gtest.h>

#include "remote/fake_consoles.h"
#include "remote/rcon_packet.h"
#include "remote/run_task.h"

namespace quilm::remote {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::run_task;
using Clock = std::chrono::steady_clock;

ConsoleTarget loopback(std::uint16_t port) { return {"127.0.0.1", port}; }

std::string packet(std::int32_t id, std::int32_t type, std::string_view body) {
  return encode_rcon_packet(id, type, body);
}

// ---- Source RCON ----

struct SourceCase {
  const char* name;
  testing::SourceRconOptions server;
  std::optional<std::string> password;
  ConsoleResult expected;
};

TEST(SourceRconClient, AnswersAndFailuresTable) {
  auto server = [](auto change) {
    testing::SourceRconOptions o;
    o.password = "secret";
    change(o);
    return o;
  };
  std::vector<SourceCase> cases;
  cases.push_back({"right password, reply split in time", server([](auto&) {}), "secret", "ran status"});
  cases.push_back({"right password, one write", server([](auto& o) { o.split_auth_reply = false; }), "secret",
                   "ran status"});
  cases.push_back({"wrong password after the empty packet", server([](auto&) {}), "nope",
                   std::unexpected("RCON authentication failed: wrong password"s)});
  cases.push_back({"wrong password, one write", server([](auto& o) { o.split_auth_reply = false; }), "nope",
                   std::unexpected("RCON authentication failed: wrong password"s)});
  cases.push_back({"auth reply shorter than 12 bytes goes on",
                   server([](auto& o) { o.raw_auth_reply = "\x01\x02\x03"s; o.password.reset(); }), "any",
                   "ran status"});
  cases.push_back({"auth reply with another id goes on",
                   server([](auto& o) { o.raw_auth_reply = packet(7, 2, ""); o.password.reset(); }), "any",
                   "ran status"});
  cases.push_back({"auth reply id -1 alone", server([](auto& o) { o.raw_auth_reply = packet(-1, 2, ""); }), "x",
                   std::unexpected("RCON authentication failed: wrong password"s)});
  cases.push_back({"empty response packet with id -1 alone",
                   server([](auto& o) { o.raw_auth_reply = packet(-1, 0, ""); }), "x",
                   std::unexpected("RCON authentication failed: wrong password"s)});
  cases.push_back({"answer of 11 bytes is empty",
                   server([](auto& o) { o.raw_answer = packet(2, 0, "").substr(0, 11); }), "secret", ""s});
  cases.push_back({"answer cut at the first NUL",
                   server([](auto& o) { o.answer = [](const std::string&) { return "one\0two"s; }; }), "secret",
                   "one"s});
  cases.push_back({"invalid UTF-8 replaced",
                   server([](auto& o) { o.answer = [](const std::string&) { return "a\xFF" "b"s; }; }), "secret",
                   "a\xEF\xBF\xBD" "b"s});
  cases.push_back({"no password: no authentication", server([](auto& o) { o.password.reset(); }), std::nullopt,
                   "ran status"});

  for (auto& c : cases) {
    testing::FakeSourceRconServer fake(c.server);
    const auto result = run_task(source_rcon_command(loopback(fake.port()), c.password, "status"));
    EXPECT_EQ(result, c.expected) << c.name;
  }
}

TEST(SourceRconClient, SendsAuthThenCommandPackets) {
  testing::SourceRconOptions options;
  options.password = "secret";
  testing::FakeSourceRconServer fake(options);
  ASSERT_EQ(run_task(source_rcon_command(loopback(fake.port()), "secret", "say hi")), "ran say hi");
  const auto packets = fake.packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].id, 1);
  EXPECT_EQ(packets[0].type, 3);
  EXPECT_EQ(packets[0].body, "secret");
  EXPECT_EQ(packets[1].id, 2);
  EXPECT_EQ(packets[1].type, 2);
  EXPECT_EQ(packets[1].body, "say hi");
}

TEST(SourceRconClient, WithoutPasswordTheCommandComesFirst) {
  testing::FakeSourceRconServer fake;
  ASSERT_TRUE(run_task(source_rcon_command(loopback(fake.port()), std::nullopt, "list")));
  const auto packets = fake.packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].type, 2);
  EXPECT_EQ(packets[0].body, "list");
}

TEST(SourceRconClient, SilentServerTimesOut) {
  struct Case {
    bool silent_auth;
    std::optional<std::string> password;
    std::string expected;
  };
  const Case cases[] = {{true, "secret", "Auth read timeout"}, {false, std::nullopt, "Read timeout"}};
  for (const auto& c : cases) {
    testing::SourceRconOptions options;
    options.silent_auth = c.silent_auth;
    options.silent_command = true;
    if (c.silent_auth) options.password = "secret";
    testing::FakeSourceRconServer fake(options);
    const auto start = Clock::now();
    EXPECT_EQ(run_task(source_rcon_command(loopback(fake.port()), c.password, "status")), std::unexpected(c.expected));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 8s);
  }
}

// ---- connection failures, shared by the TCP clients ----

using TcpClient = asio::awaitable<ConsoleResult> (*)(ConsoleTarget, std::optional<std::string>, std::string);

TEST(TcpConsoleClients, ConnectFailures) {
  const std::pair<const char*, TcpClient> clients[] = {{"source", source_rcon_command},
                                                       {"telnet", telnet_console_command}};
  for (const auto& [name, client] : clients) {
    EXPECT_EQ(run_task(client(loopback(testing::closed_port()), std::nullopt, "x")),
              std::unexpected("Connection refused (os error 111)"s))
        << name;

    testing::UnansweredPort hanging;
    const auto start = Clock::now();
    EXPECT_EQ(run_task(client(loopback(hanging.port()), std::nullopt, "x")), std::unexpected("Connection timeout"s))
        << name;
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 4900ms) << name;
    EXPECT_LT(waited, 8s) << name;
  }
}

// ---- FiveM ----

TEST(FivemClient, DatagramCarriesPasswordAndCommand) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"pw", "\xFF\xFF\xFF\xFFrcon pw status"},
      {std::nullopt, "\xFF\xFF\xFF\xFFrcon  status"},
      {"", "\xFF\xFF\xFF\xFFrcon  status"},
  };
  for (const auto& [password, expected] : cases) {
    testing::FakeFivemServer fake;
    ASSERT_TRUE(run_task(fivem_console_command(loopback(fake.port()), password, "status")));
    const auto datagrams = fake.datagrams();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0], expected);
  }
}

TEST(FivemClient, AnswerTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xFF\xFF\xFF\xFFprint hello world\n", "hello world\n"},
      {"\xFF\xFF\xFF\xFFprint\r\n \nline\n  ", "line\n  "},
      {"\xFF\xFF\xFF\xFF\xFFprintprint", "print"},
      {"no marker", "no marker"},
      {"\xFF\xFF\xFF\xFF  print x", "print x"},  // "print" only at the very start
      {"\xFF\xFF\xFF\xFF", ""},
      {"\xFF\xFF\xFF\xFFprint \xC3(", "\xEF\xBF\xBD("},
  };
  for (const auto& [reply, expected] : cases) {
    testing::FakeFivemServer fake({reply});
    EXPECT_EQ(run_task(fivem_console_command(loopback(fake.port()), "pw", "status")), expected);
  }
}

TEST(FivemClient, Failures) {
  testing::FakeFivemServer silent({std::nullopt});
  const auto start = Clock::now();
  EXPECT_EQ(run_task(fivem_console_command(loopback(silent.port()), "pw", "status")),
            std::unexpected("FiveM RCON read timeout"s));
  EXPECT_GE(Clock::now() - start, 4900ms);

  // The port is unreachable: the refusal arrives as the receive error.
  EXPECT_EQ(run_task(fivem_console_command(loopback(testing::closed_port()), "pw", "status")),
            std::unexpected("Connection refused (os error 111)"s));

  // The socket is bound to 0.0.0.0, so an IPv6 peer cannot be connected.
  const auto v6 = run_task(fivem_console_command({"::1", testing::closed_port()}, "pw", "status"));
  ASSERT_FALSE(v6);
  EXPECT_TRUE(v6.error().starts_with("UDP connect failed: ")) << v6.error();
}

// ---- telnet ----

TEST(TelnetClient, LogsInAndAnswersAfterSilence) {
  testing::FakeTelnetServer fake;
  const auto start = Clock::now();
  const auto result = run_task(telnet_console_command(loopback(fake.port()), "letmein", "listplayers"));
  const auto waited = Clock::now() - start;
  EXPECT_EQ(result, "Executing command 'listplayers'\r\nDone.");
  EXPECT_EQ(fake.lines(), (std::vector<std::string>{"letmein", "listplayers"}));
  // Greeting wait, password wait and 0.8 s of silence after the answer.
  EXPECT_GE(waited, 700ms);
  EXPECT_LT(waited, 4s);
}

TEST(TelnetClient, WithoutPasswordOnlyTheCommandIsSent) {
  testing::TelnetOptions options;
  options.password.reset();
  testing::FakeTelnetServer fake(options);
  EXPECT_EQ(run_task(telnet_console_command(loopback(fake.port()), std::nullopt, "version")),
            "Executing command 'version'\r\nDone.");
  EXPECT_EQ(fake.lines(), (std::vector<std::string>{"version"}));
}

TEST(TelnetClient, PeerClosingEndsTheAnswer) {
  testing::TelnetOptions options;
  options.password.reset();
  options.close_after_answer = true;
  options.answer = [](const std::string&) { return "bye \xFF\r\n\r\n"s; };
  testing::FakeTelnetServer fake(options);
  EXPECT_EQ(run_task(telnet_console_command(loopback(fake.port()), std::nullopt, "shutdown")), "bye \xEF\xBF\xBD");
}

TEST(TelnetClient, AnswerStopsGrowingPast64KiB) {
  testing::TelnetOptions options;
  options.password.reset();
  options.flood_bytes = 200000;
  testing::FakeTelnetServer fake(options);
  const auto result = run_task(telnet_console_command(loopback(fake.port()), std::nullopt, "dump"));
  ASSERT_TRUE(result);
  EXPECT_GE(result->size(), 65536u);
  EXPECT_LT(result->size(), 65536u + 4096u);
}

}  // namespace
}  // namespace quilm::remote
