#include "remote/console_clients.h"

#include <chrono>
#include <functional>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "remote/answer_limits.h"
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

// Stands in for the 5 s read limit where a case waits for it to pass.
constexpr auto kShortLimit = 300ms;

testing::SourceRconOptions with_password(std::function<void(testing::SourceRconOptions&)> change = {}) {
  testing::SourceRconOptions options;
  options.password = "secret";
  if (change) change(options);
  return options;
}

bool command_arrived(const testing::FakeSourceRconServer& fake) {
  for (const auto& packet : fake.packets()) {
    if (packet.type == kRconTypeCommand) return true;
  }
  return false;
}

TEST(SourceRconClient, CommandWaitsForTheConfirmedAuthentication) {
  struct Case {
    const char* name;
    testing::SourceRconOptions server;
    ConsoleResult expected;
  };
  const auto raw = [](std::string reply) { return with_password([=](auto& o) { o.raw_auth_reply = reply; }); };
  const auto refused = std::unexpected("RCON authentication failed: wrong password"s);
  const auto invalid = std::unexpected("RCON authentication failed: invalid reply"s);
  const auto silent = std::unexpected("Auth read timeout"s);
  const Case cases[] = {
      {"empty packet, then the verdict 50 ms later", with_password(), "ran status"},
      {"empty packet and verdict in one write", with_password([](auto& o) { o.split_auth_reply = false; }),
       "ran status"},
      {"the verdict alone, as Minecraft sends it", with_password([](auto& o) { o.empty_packet_before_auth = false; }),
       "ran status"},
      {"id -1 after the empty packet", with_password([](auto& o) { o.password = "other"; }), refused},
      {"id -1 in one write", with_password([](auto& o) {
         o.password = "other";
         o.split_auth_reply = false;
       }), refused},
      {"id -1 alone", raw(packet(-1, kRconTypeAuthResponse, "")), refused},
      {"empty packet with id -1", raw(packet(-1, kRconTypeResponse, "")), refused},
      {"garbage", raw("HTTP/1.1 400 Bad Request\r\n\r\n"), invalid},
      {"fewer than 12 bytes", raw("\x01\x02\x03"s), invalid},
      {"a verdict for another request", raw(packet(7, kRconTypeAuthResponse, "")), invalid},
      {"a text in place of the verdict", raw(packet(1, kRconTypeResponse, "hello")), invalid},
      {"two empty packets", raw(packet(1, kRconTypeResponse, "") + packet(1, kRconTypeResponse, "")), invalid},
      {"the empty packet and nothing after it", raw(packet(1, kRconTypeResponse, "")), silent},
      {"silence", with_password([](auto& o) { o.silent_auth = true; }), silent},
  };
  for (const auto& c : cases) {
    testing::FakeSourceRconServer fake(c.server);
    EXPECT_EQ(run_task(source_rcon_command(loopback(fake.port()), "secret", "status", kShortLimit)), c.expected)
        << c.name;
    EXPECT_EQ(command_arrived(fake), c.expected.has_value()) << c.name;
  }
}

TEST(SourceRconClient, SendsAuthThenCommandAndMarker) {
  testing::FakeSourceRconServer fake(with_password());
  ASSERT_EQ(run_task(source_rcon_command(loopback(fake.port()), "secret", "say hi")), "ran say hi");
  const auto packets = fake.packets();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(std::tie(packets[0].id, packets[0].type, packets[0].body), std::tuple(1, 3, "secret"s));
  EXPECT_EQ(std::tie(packets[1].id, packets[1].type, packets[1].body), std::tuple(2, 2, "say hi"s));
  EXPECT_EQ(std::tie(packets[2].id, packets[2].type, packets[2].body), std::tuple(3, 0, ""s));
}

TEST(SourceRconClient, WithoutPasswordTheCommandComesFirst) {
  testing::FakeSourceRconServer fake;
  ASSERT_EQ(run_task(source_rcon_command(loopback(fake.port()), std::nullopt, "list")), "ran list");
  const auto packets = fake.packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(std::tie(packets[0].type, packets[0].body), std::tuple(2, "list"s));
  EXPECT_EQ(packets[1].id, kRconMarkerId);

  // A server that wants a password hangs up on the command, the marker unread: the empty answer.
  testing::FakeSourceRconServer locked(with_password());
  EXPECT_EQ(run_task(source_rcon_command(loopback(locked.port()), std::nullopt, "list")), ""s);
}

TEST(SourceRconClient, AnswerTable) {
  struct Case {
    const char* name;
    testing::SourceRconOptions server;
    ConsoleResult expected;
  };
  const auto answer = [](std::string text) {
    return with_password([=](auto& o) { o.answer = [=](const std::string&) { return text; }; });
  };
  const auto raw = [](std::string bytes) {
    return with_password([=](auto& o) {
      o.raw_answer = bytes;
      o.marker = testing::MarkerReply::none;
    });
  };
  const Case cases[] = {
      {"cut at the first NUL", answer("one\0two"s), "one"s},
      {"invalid UTF-8 replaced", answer("a\xFF" "b"s), "a\xEF\xBF\xBD" "b"s},
      {"empty answer", answer(""), ""s},
      {"fewer than 12 bytes", raw(packet(2, 0, "").substr(0, 11)), ""s},
      {"a packet cut off after a whole one", raw(packet(2, 0, "whole") + packet(2, 0, "cut").substr(0, 13)),
       "whole"s},
      {"size over 4106", raw("\x0B\x10\0\0"s + std::string(4107, 'x')),
       std::unexpected("Invalid RCON packet size: 4107"s)},
      {"size under 10", raw(packet(2, 0, "ok") + "\x09\0\0\0"s + std::string(9, '\0')),
       std::unexpected("Invalid RCON packet size: 9"s)},
      {"negative size", raw("\xFF\xFF\xFF\xFF"s), std::unexpected("Invalid RCON packet size: -1"s)},
  };
  for (const auto& c : cases) {
    testing::FakeSourceRconServer fake(c.server);
    EXPECT_EQ(run_task(source_rcon_command(loopback(fake.port()), "secret", "status")), c.expected) << c.name;
  }
}

TEST(SourceRconClient, AnswerSpreadOverPacketsIsJoined) {
  const std::string three = std::string(4096, 'a') + std::string(4096, 'b') + std::string(4096, 'c');
  std::string accents = "a";  // every 4096-byte packet ends inside a two-byte character
  for (int i = 0; i < 40000; ++i) accents += "\xC3\xA9";
  struct Case {
    const char* name;
    std::string answer;
    std::function<void(testing::SourceRconOptions&)> server;
    std::string expected;
  };
  const Case cases[] = {
      {"marker mirrored: what follows is not part of it", three,
       [](auto& o) { o.after_marker = packet(2, 0, "late"); }, three},
      {"no reply to the marker: the quiet gap ends it", three, [](auto& o) { o.marker = testing::MarkerReply::none; },
       three},
      {"Minecraft answers the marker with a text of its own", three,
       [](auto& o) {
         o.empty_packet_before_auth = false;
         o.marker = testing::MarkerReply::minecraft;
       }, three},
      {"packets 20 ms apart", three,
       [](auto& o) {
         o.packet_gap = 20ms;
         o.marker = testing::MarkerReply::none;
       }, three},
      {"a packet after the quiet gap is left out", three,
       [](auto& o) {
         o.packet_gap = 2 * kAnswerQuietGap;
         o.marker = testing::MarkerReply::none;
       },
       three.substr(0, 4096)},
      {"held to 64 KiB", std::string(20 * 4096, 'z'), [](auto&) {}, std::string(65536, 'z')},
      {"held to 64 KiB without cutting a character", accents, [](auto&) {}, accents.substr(0, 65535)},
  };
  for (const auto& c : cases) {
    auto options = with_password(c.server);
    options.answer = [&c](const std::string&) { return c.answer; };
    testing::FakeSourceRconServer fake(options);
    const auto result = run_task(source_rcon_command(loopback(fake.port()), "secret", "cvarlist"));
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->size(), c.expected.size()) << c.name;
    EXPECT_TRUE(*result == c.expected) << c.name;
  }
}

TEST(SourceRconClient, SilentServerTimesOutAfterFiveSeconds) {
  testing::SourceRconOptions options;
  options.silent_command = true;
  testing::FakeSourceRconServer fake(options);
  const auto start = Clock::now();
  EXPECT_EQ(run_task(source_rcon_command(loopback(fake.port()), std::nullopt, "status")),
            std::unexpected("Read timeout"s));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 8s);
}

// ---- connection failures, shared by the TCP clients ----

using TcpClient = boost::asio::awaitable<ConsoleResult> (*)(ConsoleTarget, std::optional<std::string>, std::string);

TEST(TcpConsoleClients, ConnectFailures) {
  const TcpClient source = [](ConsoleTarget target, std::optional<std::string> password, std::string command) {
    return source_rcon_command(std::move(target), std::move(password), std::move(command));
  };
  const std::pair<const char*, TcpClient> clients[] = {{"source", source}, {"telnet", telnet_console_command}};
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

TEST(FivemClient, AnswerSpreadOverDatagramsIsJoined) {
  // As an ioquake3 server sends a long answer: each datagram with its own "print" header; a line's
  // columns may begin with spaces, which only the first datagram loses.
  std::vector<std::string> datagrams;
  std::string whole;
  for (int i = 0; i < 10; ++i) {
    const std::string part = fmt::format("  S     A sv_var{} \"{}\"\n", i, std::string(100, 'a' + i));
    datagrams.push_back("\xFF\xFF\xFF\xFFprint\n" + part);
    whole += i == 0 ? part.substr(2) : part;
  }
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;
    std::string expected;
  };
  const Case cases[] = {
      {"ten datagrams 20 ms apart", 20ms, whole},
      {"a datagram after the quiet gap is left out", 2 * kAnswerQuietGap, datagrams[0].substr(12)},
  };
  for (const auto& c : cases) {
    testing::FivemOptions options;
    options.reply = datagrams[0];
    options.more.assign(datagrams.begin() + 1, datagrams.end());
    options.gap = c.gap;
    testing::FakeFivemServer fake(options);
    EXPECT_EQ(run_task(fivem_console_command(loopback(fake.port()), "pw", "cvarlist")), c.expected) << c.name;
  }
}

TEST(FivemClient, EndlessAnswerStopsAtTheCapOrTheDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;
    std::chrono::milliseconds read_limit;
    bool capped;
  };
  const Case cases[] = {
      {"a flood stops at 64 KiB", 1ms, kConsoleReadTimeout, true},
      {"a trickle stops at the deadline", 50ms, 400ms, false},
  };
  for (const auto& c : cases) {
    testing::FivemOptions options;
    options.endless_bytes = 1000;
    options.gap = c.gap;
    testing::FakeFivemServer fake(options);
    const auto start = Clock::now();
    const auto result = run_task(fivem_console_command(loopback(fake.port()), "pw", "status", c.read_limit));
    const auto waited = Clock::now() - start;
    ASSERT_TRUE(result) << c.name;
    EXPECT_TRUE(result->starts_with("ok\nxxx")) << c.name;
    EXPECT_EQ(result->find_first_not_of('x', 3), std::string::npos) << c.name;
    if (c.capped) {
      EXPECT_EQ(result->size(), kAnswerMaxBytes) << c.name;
      EXPECT_LT(waited, 3s) << c.name;
    } else {
      EXPECT_LT(result->size(), kAnswerMaxBytes) << c.name;
      EXPECT_GE(waited, c.read_limit - 10ms) << c.name;
      EXPECT_LT(waited, c.read_limit + 2s) << c.name;
    }
  }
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
  const std::pair<std::string, std::string> cases[] = {
      {"bye \xFF\r\n\r\n"s, "bye \xEF\xBF\xBD"},
      {"\0Day 3,\0\0 08:00\r\n\0\0\0"s, "Day 3, 08:00"},  // the NUL padding goes
  };
  for (const auto& [answer, expected] : cases) {
    testing::TelnetOptions options;
    options.password.reset();
    options.close_after_answer = true;
    options.answer = [answer](const std::string&) { return answer; };
    testing::FakeTelnetServer fake(options);
    EXPECT_EQ(run_task(telnet_console_command(loopback(fake.port()), std::nullopt, "gettime")), expected);
  }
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
