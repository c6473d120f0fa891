/*
 * Runs the Source RCON, FiveM, telnet and REST console clients against fake servers on loopback
 * ports and checks the returned text or error, what the fake recorded and how long the exchange
 * took. Many tests are tables: a loop builds a fake from the options of the case, drives the
 * client coroutine to its end through run_task and compares the result. The fake has to outlive
 * that call, and its records are read afterwards. The time bounds tell which rule ended an answer,
 * such as a quiet gap, the size cap or the read limit. The telnet line filter is also fed bytes
 * directly, without a server.
 */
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
#include "remote/telnet_answer.h"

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

// The password is set before `change` runs, so a case can replace it. Setting it to "other" makes
// the fake refuse the "secret" that the tests send.
testing::SourceRconOptions with_password(std::function<void(testing::SourceRconOptions&)> change = {}) {
  testing::SourceRconOptions options;
  options.password = "secret";
  if (change) change(options);
  return options;
}

// Tells whether the fake received a command packet. It looks at the type and not at the position,
// so it also catches a command sent ahead of the authentication's verdict.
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
  // Replaces the fake's authentication reply with exact bytes, for replies that its regular
  // options do not produce.
  const auto raw = [](std::string reply) { return with_password([=](auto& o) { o.raw_auth_reply = reply; }); };
  const auto refused = std::unexpected("RCON authentication failed: wrong password"s);
  const auto invalid = std::unexpected("RCON authentication failed: invalid reply"s);
  // This error covers both complete silence and an empty packet with no verdict after it: the
  // empty packet alone does not count as success.
  const auto silent = std::unexpected("Auth read timeout"s);
  const Case cases[] = {
      {"empty packet, then the verdict 50 ms later", with_password(), "ran status"},
      {"empty packet and verdict in one write", with_password([](auto& o) { o.split_auth_reply = false; }),
       "ran status"},
      {"the verdict alone, as Minecraft sends it", with_password([](auto& o) { o.empty_packet_before_auth = false; }),
       "ran status"},
      {"id -1 after the empty packet", with_password([](auto& o) { o.password = "other"; }), refused},
      {"id -1 in one write", with_password([](auto& o) {
         // Both settings are needed here: the wrong password gives id -1, and the unsplit reply
         // puts the empty packet and the verdict into a single write, so one read may return both.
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
  // Each case gets a fake of its own, so the packets examined afterwards belong to that case
  // alone. The short limit still leaves room for the verdict that comes 50 ms late, while the
  // silent cases end after 300 ms instead of 5 s.
  for (const auto& c : cases) {
    testing::FakeSourceRconServer fake(c.server);
    EXPECT_EQ(run_task(source_rcon_command(loopback(fake.port()), "secret", "status", kShortLimit)), c.expected)
        << c.name;
    // The command has to reach the server exactly when authentication succeeded. Checking the
    // result alone would miss a client that sends the command early and then reports the failure.
    EXPECT_EQ(command_arrived(fake), c.expected.has_value()) << c.name;
  }
}

TEST(SourceRconClient, SendsAuthThenCommandAndMarker) {
  testing::FakeSourceRconServer fake(with_password());
  ASSERT_EQ(run_task(source_rcon_command(loopback(fake.port()), "secret", "say hi")), "ran say hi");
  // The sequence is authentication (id 1, type 3), command (id 2, type 2) and an empty marker (id
  // 3, type 0). The distinct ids let the client tell the reply to the marker from the answer to
  // the command.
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
  // Two packets, not three: without a password the client leaves out the authentication packet
  // altogether instead of sending an empty one.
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
  // Sends the given bytes in place of the answer and turns the marker reply off, so that no
  // well-formed packet follows the malformed bytes and hides how the client treats them.
  const auto raw = [](std::string bytes) {
    return with_password([=](auto& o) {
      o.raw_answer = bytes;
      o.marker = testing::MarkerReply::none;
    });
  };
  // The size field counts id, type, body and two closing NULs, so it runs from 4 + 4 + 0 + 2 = 10
  // to 4 + 4 + 4096 + 2 = 4106. The bytes 0B 10 00 00 are little-endian 0x100B = 4107, one too
  // many. A packet with an empty body takes 14 bytes on the wire, so cutting it to 11 leaves an
  // incomplete header. A bad size is an error even after a whole packet, whereas a packet that is
  // merely cut off leaves the text before it standing.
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
  // Three full bodies of different letters, 12288 bytes in all, so that a lost, repeated or
  // reordered packet shows in the comparison.
  const std::string three = std::string(4096, 'a') + std::string(4096, 'b') + std::string(4096, 'c');
  // The leading "a" puts the first byte of every pair at an odd offset. Offset 4095, the last of
  // the first packet, therefore holds a first byte whose partner opens the next packet, so
  // decoding packet by packet would damage the character. Offset 65535 is odd too, which is why
  // the capped answer is 65535 bytes long and not 65536.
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
         // Both settings together imitate Minecraft: the verdict comes without an empty packet
         // before it, and the marker is answered with a text that must not end up in the result.
         o.empty_packet_before_auth = false;
         o.marker = testing::MarkerReply::minecraft;
       }, three},
      {"packets 20 ms apart", three,
       [](auto& o) {
         // The gap is shorter than the quiet gap, so each packet arrives while the client is still
         // waiting for more. With the marker unanswered, silence after the last packet ends the
         // answer.
         o.packet_gap = 20ms;
         o.marker = testing::MarkerReply::none;
       }, three},
      {"a packet after the quiet gap is left out", three,
       [](auto& o) {
         // Twice the quiet gap lets the client finish before the second packet comes, so the
         // expected text is the first 4096 bytes.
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
    // Stops here on an error, because the lines below dereference the result.
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    // The size is compared first and the text through a plain bool, so a mismatch reports two
    // numbers instead of printing tens of kilobytes.
    EXPECT_EQ(result->size(), c.expected.size()) << c.name;
    EXPECT_TRUE(*result == c.expected) << c.name;
  }
}

TEST(SourceRconClient, SilentServerTimesOutAfterFiveSeconds) {
  testing::SourceRconOptions options;
  // The fake accepts the connection but does not answer the command. Without a password there is
  // no authentication step, so the wait measured is the command's own read limit, here left at its
  // default.
  options.silent_command = true;
  testing::FakeSourceRconServer fake(options);
  const auto start = Clock::now();
  EXPECT_EQ(run_task(source_rcon_command(loopback(fake.port()), std::nullopt, "status")),
            std::unexpected("Read timeout"s));
  const auto waited = Clock::now() - start;
  // The lower bound allows 100 ms of timer slack below 5 s. The upper one is wide, so that a
  // loaded machine does not fail the test.
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 8s);
}

// ---- connection failures, shared by the TCP clients ----

using TcpClient = boost::asio::awaitable<ConsoleResult> (*)(ConsoleTarget, std::optional<std::string>, std::string);

TEST(TcpConsoleClients, ConnectFailures) {
  // A function pointer carries no default arguments, so a lambda with the three shared parameters
  // stands in for the client, whose read limit keeps its default. Without captures it converts to
  // TcpClient.
  const TcpClient source = [](ConsoleTarget target, std::optional<std::string> password, std::string command) {
    return source_rcon_command(std::move(target), std::move(password), std::move(command));
  };
  const TcpClient telnet = [](ConsoleTarget target, std::optional<std::string> password, std::string command) {
    return telnet_console_command(std::move(target), std::move(password), std::move(command));
  };
  const std::pair<const char*, TcpClient> clients[] = {{"source", source}, {"telnet", telnet}};
  for (const auto& [name, client] : clients) {
    EXPECT_EQ(run_task(client(loopback(testing::closed_port()), std::nullopt, "x")),
              std::unexpected("Connection refused (os error 111)"s))
        << name;

    // Unlike the closed port above, which refuses at once, this one leaves the connection attempt
    // pending, so the client's own connect timeout has to end it.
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
  // The datagram is four 0xFF bytes, "rcon", the password and the command, separated by single
  // spaces. A missing password and an empty one give the same bytes: the place of the password
  // stays, which leaves two spaces in a row.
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
  // The cases fix the order of the clean-up: leading 0xFF bytes go first, then one "print"
  // directly after them, then leading white space. Were the white space trimmed earlier, "  print
  // x" would come out as "x". "printprint" loses just its first "print", and white space at the
  // end is kept, as in "line\n  ".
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
  // No upper bound here, since the error text already names the read timeout; the lower bound
  // shows that the client did not give up early.
  EXPECT_GE(Clock::now() - start, 4900ms);

  // The port is unreachable: the refusal arrives as the receive error.
  EXPECT_EQ(run_task(fivem_console_command(loopback(testing::closed_port()), "pw", "status")),
            std::unexpected("Connection refused (os error 111)"s));

  // The socket is bound to 0.0.0.0, so an IPv6 peer cannot be connected.
  const auto v6 = run_task(fivem_console_command({"::1", testing::closed_port()}, "pw", "status"));
  // error() may be called only on a failed result, so an unexpected success has to stop the test
  // here.
  ASSERT_FALSE(v6);
  EXPECT_TRUE(v6.error().starts_with("UDP connect failed: ")) << v6.error();
}

TEST(FivemClient, AnswerSpreadOverDatagramsIsJoined) {
  // As an ioquake3 server sends a long answer: each datagram with its own "print" header; a line's
  // columns may begin with spaces, which only the first datagram loses.
  std::vector<std::string> datagrams;
  std::string whole;
  for (int i = 0; i < 10; ++i) {
    // Each part repeats a letter of its own, "a" to "j", so the joined text also proves the order
    // of the datagrams.
    const std::string part = fmt::format("  S     A sv_var{} \"{}\"\n", i, std::string(100, 'a' + i));
    datagrams.push_back("\xFF\xFF\xFF\xFFprint\n" + part);
    // Builds the expected text: the first part loses its two leading spaces, the later ones keep
    // theirs and lose just the header.
    whole += i == 0 ? part.substr(2) : part;
  }
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;
    std::string expected;
  };
  // In the second case nothing but the first datagram counts. Its header is 4 bytes of 0xFF plus
  // the 6 of "print\n", and two spaces follow, so the text starts at offset 12.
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
  // The flood needs about 66 datagrams of 1000 bytes to reach 65536, far fewer than the read limit
  // allows. The trickle delivers roughly 8 in 400 ms, about 8000 bytes, so there the deadline must
  // end it. Its 50 ms spacing also has to stay below the quiet gap, or silence would end the
  // answer first.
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
    // After the three bytes "ok\n" nothing but "x" may follow; a header left over from a later
    // datagram would show up here.
    EXPECT_EQ(result->find_first_not_of('x', 3), std::string::npos) << c.name;
    if (c.capped) {
      // The cap is exact for this client: the datagram that crosses it is cut, not dropped or kept
      // whole.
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
  // The line break inside the answer stays, while the one that ends it is trimmed.
  EXPECT_EQ(result, "Executing command 'listplayers'\r\nDone.");
  EXPECT_EQ(fake.lines(), (std::vector<std::string>{"letmein", "listplayers"}));
  // Greeting wait, password wait and 0.8 s of silence after the answer.
  EXPECT_GE(waited, 700ms);
  // Staying under 4 s shows that silence ended the answer and not the 5 s read limit.
  EXPECT_LT(waited, 4s);
}

TEST(TelnetClient, WithoutPasswordOnlyTheCommandIsSent) {
  testing::TelnetOptions options;
  // Without a password the fake asks for no login, so the first line it receives has to be the
  // command itself.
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
    // The peer hangs up right after its answer. The client has to treat that as the end of the
    // answer and return the text, not an error.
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
  // The cap stops further growth but does not cut the text to size: the result may pass 65536 by
  // less than 4096 bytes. The Source RCON and FiveM answers are held to the limit itself.
  EXPECT_GE(result->size(), 65536u);
  EXPECT_LT(result->size(), 65536u + 4096u);
}

// A 7 Days to Die console copies its log to every telnet client; another console's output cannot be
// told from the answer.
TEST(TelnetAnswer, LeavesOutTheLinesOfA7DaysToDieLog) {
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"a log line, then the answer",
       "2024-05-01T12:00:01 124.000 INF Executing command 'lp' by Telnet from 127.0.0.1:5000\r\n"
       "Total of 0 in the game\r\n",
       "Total of 0 in the game"},
      {"every level of the log",
       "2024-05-01T12:00:01 1.5 WRN w\r\nok\r\n2024-05-01T12:00:01 17.250 ERR e\n"
       "2024-05-01T12:00:01 0.000 EXC x\r\nstill ok\r\n",
       "ok\r\nstill ok"},
      {"lines that only begin like the log",
       "2024-05-01T12:00:01 124.000 DBG d\r\n2024-05-01 12:00:01 124.000 INF i\r\n2024-05-01T12:00:01 INF i\r\n",
       "2024-05-01T12:00:01 124.000 DBG d\r\n2024-05-01 12:00:01 124.000 INF i\r\n2024-05-01T12:00:01 INF i"},
      {"a line cut off while it may still be a log line", "Day 3\r\n2024-05-01T12", "Day 3\r\n2024-05-01T12"},
      {"NUL padding goes", "\0Day 3,\0\0 08:00\r\n\0"s, "Day 3, 08:00"},
      {"another console's lines are kept", "[5f3a1b2c][chat]: 0:-2:someone: hi\n[5f3a1b2c][server]: ok\n",
       "[5f3a1b2c][chat]: 0:-2:someone: hi\n[5f3a1b2c][server]: ok"},
      {"only the log", "2024-05-01T12:00:01 124.000 INF Time: 1.00m FPS: 60\r\n", ""},
  };
  for (const auto& c : cases) {
    // The same bytes go in once as a whole and once byte by byte. Both must give the same text,
    // because TCP may split a log line anywhere and the filter has to hold back a line's start
    // until it can tell what it is.
    TelnetAnswer whole;
    TelnetAnswer bytewise;
    const bool grew = whole.feed(c.bytes);
    for (char byte : c.bytes) bytewise.feed(std::string_view(&byte, 1));
    EXPECT_EQ(whole.text(), c.expected) << c.name;
    EXPECT_EQ(bytewise.text(), c.expected) << c.name;
    // feed reports whether the kept text grew, not whether bytes came in. A chunk made of log
    // lines alone returns false, which lets a client keep such lines from prolonging the answer.
    EXPECT_EQ(grew, whole.size() > 0) << c.name;
  }
  // The level has to be followed by a space. "IN" may still become "INF ", so it stays undecided;
  // "INFO" can no longer match, so the line is kept as ordinary text.
  EXPECT_EQ(sdtd_log_line_head("2024-05-01T12:00:01 124.000 IN"), LogLineHead::undecided);
  EXPECT_EQ(sdtd_log_line_head("2024-05-01T12:00:01 124.000 INF "), LogLineHead::yes);
  EXPECT_EQ(sdtd_log_line_head("2024-05-01T12:00:01 124.000 INFO"), LogLineHead::no);
}

// A console busy with other output: what came before the command is never its answer; a 7 Days to Die
// console's log lines are left out, so its answer ends on its own quiet gap; any other console's
// output is part of the answer, which ends within the read limit.
TEST(TelnetClient, BusyConsoleAnswersWithinTheReadLimit) {
  const auto teeworlds_line = [](int n) { return fmt::format("[5f3a1b2c][chat]: 0:-2:someone: line {}\r\n", n); };
  const auto log_line = [](int n) { return fmt::format("2024-05-01T12:00:01 {}.000 INF Time: 1.00m FPS: 60\r\n", n); };
  // Output from before the command, 300 lines in each style. The word "backlog" marks it, so a
  // check can tell it from the chatter that arrives while the answer is being read.
  std::string teeworlds_backlog;
  std::string log_backlog;
  for (int n = 0; n < 300; ++n) {
    teeworlds_backlog += fmt::format("[5f3a1b2c][chat]: 0:-2:someone: backlog {}\r\n", n);
    log_backlog += fmt::format("2024-05-01T11:00:00 {}.000 INF backlog\r\n", n);
  }
  // The first line has the log's form and is left out; the second is the real answer. Both kinds
  // of console get the same reply, so the cases differ in their chatter and backlog alone.
  const auto answer = [](const std::string& line) {
    return "2024-05-01T12:00:01 124.000 INF Executing command '" + line + "' by Telnet from 127.0.0.1:5000\r\n" +
           "Total of 0 in the game\r\n";
  };
  struct Case {
    const char* name;
    std::function<std::string(int)> chatter;
    std::string backlog;
    std::function<bool(const std::string&)> check;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  };
  // The time windows separate the two endings. Dropped log lines do not hold the answer open, so
  // the first case ends on 0.8 s of silence, well under 3 s. In the second each chat line counts
  // as output, so reading goes on until the 5 s limit.
  const Case cases[] = {
      {"7 Days to Die with its log", log_line, log_backlog,
       [](const std::string& got) { return got == "Total of 0 in the game"; }, 800ms, 3s},
      {"another console with other clients' output", teeworlds_line, teeworlds_backlog,
       [](const std::string& got) {
         // All three conditions matter: the answer was found, nothing from before the command
         // slipped in, and chatter after it was kept, since it cannot be told from the answer.
         return got.find("Total of 0 in the game") != std::string::npos && got.find("backlog") == std::string::npos &&
                got.find("line ") != std::string::npos;
       },
       4900ms, 6500ms},
  };
  for (const auto& c : cases) {
    testing::TelnetOptions options;
    options.answer = answer;
    options.backlog = c.backlog;
    options.chatter = c.chatter;
    testing::FakeTelnetServer fake(options);
    const auto start = Clock::now();
    const auto result = run_task(telnet_console_command(loopback(fake.port()), "letmein", "lp"));
    const auto waited = Clock::now() - start;
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_TRUE(c.check(*result)) << c.name << ": " << *result;
    EXPECT_GE(waited, c.at_least) << c.name;
    EXPECT_LT(waited, c.below) << c.name;
  }
}

// ---- every client ----

// A console that keeps trickling is read for at most 5 s after the command; what came by then is the
// answer, or the client's own failure where the answer cannot be cut (an HTTP body).
TEST(ConsoleClients, AnAnswerIsReadForAtMostFiveSeconds) {
  struct Case {
    const char* name;
    std::function<ConsoleResult()> exchange;
    std::function<bool(const ConsoleResult&)> check;
  };
  // Long enough to outlast the limit: at 30 ms a byte, 400 bytes take 12 s, and about 166 have
  // arrived after 5 s.
  const std::string long_answer(400, 'r');
  // A length under 400 proves that the answer was cut by time; the prefix proves that what had
  // arrived by then was returned and not thrown away.
  const auto begins_the_answer = [](std::string prefix) {
    return [prefix](const ConsoleResult& got) { return got && got->starts_with(prefix) && got->size() < 400; };
  };
  const Case cases[] = {
      {"Source RCON: a one-byte packet every 30 ms",
       [&] {
         testing::SourceRconOptions options;
         options.answer = [&](const std::string&) { return long_answer; };
         options.packet_body_max = 1;
         options.packet_gap = 30ms;
         // A marker reply could end the answer in its own way; without it the packets 30 ms apart
         // run on until the limit.
         options.marker = testing::MarkerReply::none;
         testing::FakeSourceRconServer fake(options);
         return run_task(source_rcon_command(loopback(fake.port()), std::nullopt, "status"));
       },
       begins_the_answer("rrrr")},
      {"FiveM: a datagram every 30 ms",
       [] {
         testing::FivemOptions options;
         options.endless_bytes = 1;
         options.gap = 30ms;
         testing::FakeFivemServer fake(options);
         return run_task(fivem_console_command(loopback(fake.port()), "pw", "status"));
       },
       begins_the_answer("ok\nxxx")},
      {"telnet: a byte every 300 ms after the answer",
       [] {
         testing::TelnetOptions options;
         // 300 ms is shorter than the 0.8 s of silence that would end the answer, so the trickle
         // keeps it open. About 16 dots fit into 5 s, which leaves the result far below the 200
         // bytes allowed.
         options.trickle = 300ms;
         testing::FakeTelnetServer fake(options);
         return run_task(telnet_console_command(loopback(fake.port()), "letmein", "gt"));
       },
       [](const ConsoleResult& got) {
         return got && got->starts_with("Executing command 'gt'\r\nDone.\r\n....") && got->size() < 200;
       }},
      {"REST: a body byte every 100 ms",
       [&] {
         testing::RestOptions options;
         // The whole body would take 40 s at this pace. A partial HTTP body is not a usable
         // answer, so this client reports an error where the others return what they have.
         options.trickle = 100ms;
         options.body = [&](const testing::RestRequest&) { return long_answer; };
         testing::FakeRestConsole fake(options);
         return run_task(rest_console_command(loopback(fake.port()), std::nullopt, "status"));
       },
       [](const ConsoleResult& got) { return got == std::unexpected("request or response body error"s); }},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    // The fake lives inside the exchange and is gone when it returns, so the check works on the
    // returned value alone.
    const auto result = c.exchange();
    const auto waited = Clock::now() - start;
    EXPECT_TRUE(c.check(result)) << c.name << ": " << ::testing::PrintToString(result);
    EXPECT_GE(waited, 4900ms) << c.name;
    EXPECT_LT(waited, 6500ms) << c.name;
  }
}

}  // namespace
}  // namespace quilm::remote
