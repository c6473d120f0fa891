/*
 * Checks how the Minecraft console is asked for its player list, first the reading of the answer
 * text and then the whole exchange with a loopback console. The exchange has a fixed order: an
 * authentication packet, then, once that is confirmed, the "list" command and an empty packet that
 * marks the end of the answer. The tests compare both the returned counts or error text and the
 * packets the console recorded. The last two cover a refused connection and the default time
 * limit.
 */
#include "monitor/probe_rcon.h"

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/probe_fakes.h"

namespace quilm::monitor {
namespace {

using testing::FakeMinecraftRcon;
using testing::MinecraftRconOptions;
using testing::rcon_packet;
using testing::run_on_runtime;

// Limit for one step of the exchange, short so that the silent rows end quickly; the last test
// runs with the default instead.
constexpr std::chrono::milliseconds kShortStep{300};

// The text must start with "There are ", in that case. The next word is the count, or 0 if it is
// no number; the maximum is the last number directly after an "of". In "2 of 8 of 9 of x" the 9
// stands, because x is no number.
TEST(MinecraftList, ReadsCountAndMaximum) {
  struct Case {
    const char* text;
    PlayerCounts expected;
  };
  const std::vector<Case> cases = {
      {"There are 3 of a max of 20 players online: alex, steve, notch", {3, 20}},
      {"There are 0 of a max of 20 players online:", {0, 20}},
      {"There are 0/20 players online:", {0, 0}},  // "0/20" is not a number, no "of"
      {"Players online: 0 of 20", {0, 0}},         // another wording
      {"there are 3 of a max of 20 players online", {0, 0}},
      {"There are +4 of a max of +10 players online", {4, 10}},
      {"There are  5\tof a max\nof 30 players", {5, 30}},
      {"There are 2 of 8 of 9 of x", {2, 9}},  // the last number after "of" wins
      {"There are many of a max of 20", {0, 20}},
      {"There are ", {0, 0}},
      {"There are 1 of", {1, 0}},
      {"There are 1\u00a0of\u00a0a max of\u200112", {1, 12}},  // Unicode white space separates words too
  };
  for (const auto& c : cases) EXPECT_EQ(parse_minecraft_list(c.text), c.expected) << c.text;
}

TEST(MinecraftListQuery, TalksToTheConsole) {
  // 5046 bytes, so the fake splits it into packets of 4096 and 950.
  const std::string long_list = "There are 300 of a max of 500 players online: " + std::string(5000, 'p');
  struct Case {
    const char* name;
    MinecraftRconOptions server;
    std::optional<std::string> password;
    std::expected<PlayerCounts, std::string> expected;
  };
  // Pieces must be joined before parsing: at 20 bytes a packet the first one ends at "There are 3
  // of a max", and the maximum comes in the second. The short answer announces 10 bytes but sends
  // 7. The bytes 00 20 00 00 are 8192 in little-endian order, a size the client refuses.
  const std::vector<Case> cases = {
      {"right password", {.password = "pw"}, "pw", PlayerCounts{3, 20}},
      {"no stored password", {}, std::nullopt, PlayerCounts{3, 20}},
      {"wrong password", {.password = "pw"}, "nope", std::unexpected(std::string("RCON auth failed — wrong password"))},
      {"garbage for the authentication", {.raw_auth_reply = "HTTP/1.1 400 Bad Request\r\n\r\n"}, "pw",
       std::unexpected(std::string("RCON auth failed — invalid reply"))},
      {"a verdict for another request", {.raw_auth_reply = rcon_packet(9, 2, "")}, "pw",
       std::unexpected(std::string("RCON auth failed — invalid reply"))},
      {"other wording", {.list_answer = "Online: 4/10"}, "x", PlayerCounts{0, 0}},
      {"answer over three packets", {.list_answer = "There are 3 of a max of 20 players online: alex", .packet_body_max = 20},
       "x", PlayerCounts{3, 20}},
      {"a long list in packets of 4096", {.list_answer = long_list}, "x", PlayerCounts{300, 500}},
      {"no reply to the marker", {.answer_other_requests = false}, "x", PlayerCounts{3, 20}},
      {"NULs around the text",
       {.raw_answer = rcon_packet(2, 0, std::string("\0\0There are 2 of a max of 5\0", 28))},
       std::nullopt, PlayerCounts{2, 5}},
      {"short answer",
       {.raw_answer = std::string("\x0a\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00", 11), .answer_other_requests = false},
       std::nullopt, std::unexpected(std::string("response too short"))},
      {"size out of range", {.raw_answer = std::string("\x00\x20\x00\x00", 4)}, std::nullopt,
       std::unexpected(std::string("Invalid RCON packet size: 8192"))},
      {"silent on authentication", {.silent_auth = true}, "pw", std::unexpected(std::string("auth read timeout"))},
      {"silent on the command", {.silent_command = true}, "pw", std::unexpected(std::string("cmd read timeout"))},
  };
  for (const auto& c : cases) {
    FakeMinecraftRcon fake(c.server);
    // The password is passed as an optional, so a row can tell a missing one from a wrong one.
    auto got = run_on_runtime(query_minecraft_list("127.0.0.1", fake.port(), c.password, kShortStep));
    EXPECT_EQ(got, c.expected) << c.name;
    // "list" and the end marker follow only a confirmed authentication.
    const bool confirmed = got || got.error().find("auth") == std::string::npos;
    // The fake records on a thread of its own: the last packet may still be on its way when the answer is in.
    const std::size_t expected_packets = confirmed ? 3u : 1u;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Ends as soon as enough packets are recorded; the deadline keeps a missing packet from
    // hanging the test.
    while (fake.packets().size() < expected_packets && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto packets = fake.packets();
    ASSERT_GE(packets.size(), 1u) << c.name;
    // The authentication packet is always sent, with an empty body when no password is stored.
    EXPECT_EQ(packets[0].id, 1) << c.name;
    EXPECT_EQ(packets[0].type, 3) << c.name;
    EXPECT_EQ(packets[0].body, c.password.value_or("")) << c.name;
    // Exact, so an extra packet after a failed authentication is caught too. It also guards the
    // indexing of packets 1 and 2 below.
    ASSERT_EQ(packets.size(), expected_packets) << c.name;
    if (confirmed) {
      // Both packets are expected even when the command gets no answer, so the marker must go out
      // without waiting for one.
      EXPECT_EQ(std::tie(packets[1].id, packets[1].type, packets[1].body), std::tuple(2, 2, std::string("list")))
          << c.name;
      EXPECT_EQ(std::tie(packets[2].id, packets[2].type, packets[2].body), std::tuple(3, 0, std::string()))
          << c.name;
    }
  }
}

TEST(MinecraftListQuery, ConnectFailuresGiveTheirOwnText) {
  std::uint16_t closed = 0;
  {
    // Holds a port just long enough to learn its number; after the scope nothing listens there.
    FakeMinecraftRcon gone;
    closed = gone.port();
  }
  auto refused = run_on_runtime(query_minecraft_list("127.0.0.1", closed, std::nullopt, kShortStep));
  // 111 is the number Linux gives a refused connection, so the expected text is tied to that
  // platform.
  EXPECT_EQ(refused, std::unexpected(std::string("Connection refused (os error 111)")));
}

TEST(MinecraftListQuery, EachStepWaitsFiveSeconds) {
  FakeMinecraftRcon fake({.silent_command = true});
  auto start = std::chrono::steady_clock::now();
  // No step limit is passed, so the default applies.
  auto got = run_on_runtime(query_minecraft_list("127.0.0.1", fake.port(), std::nullopt));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, std::unexpected(std::string("cmd read timeout")));
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  // Also below 10 s, the length of two steps: the authentication is answered at once and just the
  // command step runs out.
  EXPECT_LT(took, std::chrono::milliseconds(8000));  // slack for a loaded machine
}

}  // namespace
}  // namespace quilm::monitor
