/*
 * Tests the A2S player query from the bytes up: the request, the walk through a reply, the
 * challenge reply, and then the full exchange with a fake UDP server. query_a2s_info sends the
 * bare request, answers a challenge by sending it again with the challenge appended, and returns
 * the player counts or an error text. The fake records what it receives, so the tests check the
 * number and content of the requests as well as the result.
 */
#include "monitor/probe_a2s.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/probe_fakes.h"

namespace quilm::monitor {
namespace {

using testing::A2sInfo;
using testing::A2sMode;
using testing::FakeA2sServer;

TEST(A2sRequest, IsTheTwentyFiveByteInfoQuery) {
  std::string request = a2s_info_request();
  ASSERT_EQ(request.size(), 25u);
  // The length is passed explicitly because the request ends in a NUL that a plain C string would
  // lose: 4 header bytes, 20 characters and the NUL make 25.
  EXPECT_EQ(request, std::string("\xFF\xFF\xFF\xFFTSource Engine Query\0", 25));
  EXPECT_EQ(a2s_info_request("\x01\x02\x03\x04"), request + "\x01\x02\x03\x04");
}

TEST(A2sReply, WalksToThePlayerBytes) {
  const std::string full = testing::a2s_info_reply(A2sInfo{.players = 5, .max_players = 32});
  // Header, type, protocol, four strings, app id: the bytes up to and including max. players.
  const std::size_t through_max = 6 + (11 + 1) + (8 + 1) + (7 + 1) + (14 + 1) + 2 + 2;
  struct Case {
    const char* name;
    std::string reply;
    std::optional<PlayerCounts> expected;
  };
  // The cut points follow from through_max, which is 54: the app id takes bytes 50 and 51, players
  // 52, max. players 53. Cutting to 53 loses the maximum, and cutting to 51 splits the app id. In
  // the last case four empty strings shorten the reply to 14 bytes, and 255 and 254 show that the
  // counts are read as unsigned.
  const std::vector<Case> cases = {
      {"full reply", full, PlayerCounts{5, 32}},
      {"exactly up to max. players", full.substr(0, through_max), PlayerCounts{5, 32}},
      {"ends with the players byte", full.substr(0, through_max - 1), std::nullopt},
      {"ends inside the app id", full.substr(0, through_max - 3), std::nullopt},
      {"string without its NUL", std::string("\xFF\xFF\xFF\xFFI\x11name-without-end"), std::nullopt},
      {"header only", std::string("\xFF\xFF\xFF\xFF", 4), std::nullopt},
      {"empty", "", std::nullopt},
      // The reply type is not compared.
      {"other reply type", std::string(full).replace(4, 1, "X"), PlayerCounts{5, 32}},
      {"empty strings", std::string("\xFF\xFF\xFF\xFFI\x11\0\0\0\0\x0a\x00\xff\xfe", 14), PlayerCounts{255, 254}},
  };
  for (const auto& c : cases) {
    auto got = parse_a2s_info_reply(c.reply);
    if (c.expected) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), "response too short") << c.name;
    }
  }
}

TEST(A2sChallenge, RecognisesOnlyTheChallengeReply) {
  // Four header bytes, the type 0x41 and a four-byte challenge make 9 bytes; with 8 the challenge
  // is incomplete and nothing is returned.
  EXPECT_EQ(a2s_challenge(std::string("\xFF\xFF\xFF\xFF\x41\x01\x02\x03\x04", 9)), std::string("\x01\x02\x03\x04"));
  EXPECT_EQ(a2s_challenge(std::string("\xFF\xFF\xFF\xFF\x41\x01\x02\x03", 8)), std::nullopt);
  EXPECT_EQ(a2s_challenge(testing::a2s_info_reply({})), std::nullopt);
}

TEST(A2sQuery, AnswersEachResponderMode) {
  struct Case {
    A2sMode mode;
    std::expected<PlayerCounts, std::string> expected;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {A2sMode::full, PlayerCounts{9, 40}, 1},
      {A2sMode::truncated, std::unexpected(std::string("response too short")), 1},
      // The challenge is sent back once with the request.
      {A2sMode::challenge, PlayerCounts{9, 40}, 2},
      {A2sMode::silent, std::unexpected(std::string("timeout")), 1},
  };
  for (const auto& c : cases) {
    FakeA2sServer fake(c.mode, A2sInfo{.players = 9, .max_players = 40});
    // The short timeout keeps the silent case quick; the default is measured in the next test.
    auto got = testing::run_on_runtime(query_a2s_info("127.0.0.1", fake.port(), std::chrono::milliseconds(400)));
    EXPECT_EQ(got, c.expected) << static_cast<int>(c.mode);
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), c.requests) << static_cast<int>(c.mode);
    // The first request never carries a challenge. Only after receiving one does the query send a
    // second request with it appended.
    EXPECT_EQ(requests.front(), a2s_info_request());
    if (c.requests == 2) {
      EXPECT_EQ(requests.back(), a2s_info_request(FakeA2sServer::kChallenge));
    }
  }
}

TEST(A2sQuery, SilentServerTimesOutAfterThreeSeconds) {
  FakeA2sServer fake(A2sMode::silent);
  auto start = std::chrono::steady_clock::now();
  // No timeout argument is given, so this measures the default. The lower bound allows a little
  // timer inaccuracy below 3 seconds.
  auto got = testing::run_on_runtime(query_a2s_info("localhost", fake.port()));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, std::unexpected(std::string("timeout")));
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(6000));  // slack for a loaded machine
}

TEST(A2sQuery, SocketFailuresGiveTheirOwnText) {
  // A port with no listener: the kernel's port-unreachable comes back as a receive error.
  std::uint16_t closed = 0;
  {
    // The fake exists only to obtain a port number that was free to bind; it is destroyed at the
    // closing brace, so nothing listens there afterwards.
    FakeA2sServer gone;
    closed = gone.port();
  }
  auto refused = testing::run_on_runtime(query_a2s_info("127.0.0.1", closed, std::chrono::milliseconds(1000)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Connection refused (os error 111)");

  // The .invalid domain is reserved and does not resolve. The resolver's wording can vary between
  // systems, so the check is only that the failure is not reported as a timeout.
  auto unresolved = testing::run_on_runtime(query_a2s_info("no-such-host.invalid", 27015, std::chrono::milliseconds(1000)));
  ASSERT_FALSE(unresolved);
  EXPECT_NE(unresolved.error(), "timeout");
}

}  // namespace
}  // namespace quilm::monitor
