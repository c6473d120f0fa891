/*
 * Checks the byte layout of console packets against literal strings, then the reading side:
 * little-endian integers at an offset and the trimming of trailing white space. The expected
 * strings carry the s suffix because they contain NUL bytes, which a plain literal would end at.
 */
#include "remote/rcon_packet.h"

#include <gtest/gtest.h>

#include "remote/text.h"

namespace quilm::remote {
namespace {

using namespace std::string_literals;

TEST(EncodeRconPacket, WritesSizeIdTypeBodyAndTwoNuls) {
  struct Case {
    std::int32_t id;
    std::int32_t type;
    std::string body;
    std::string expected;
  };
  // The size field counts everything after itself: 4 bytes of id, 4 of type, the body and two
  // NULs. For "pw" that is 4 + 4 + 2 + 2 = 12, hence 0x0C.
  const Case cases[] = {
      {1, 3, "pw", "\x0C\0\0\0\x01\0\0\0\x03\0\0\0pw\0\0"s},
      {2, 2, "", "\x0A\0\0\0\x02\0\0\0\x02\0\0\0\0\0"s},
      {-1, 2, "x", "\x0B\0\0\0\xFF\xFF\xFF\xFF\x02\0\0\0x\0\0"s},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_rcon_packet(c.id, c.type, c.body), c.expected) << c.body;
}

TEST(EncodeRconPacket, LongestCommandHasSize4096) {
  const std::string packet = encode_rcon_packet(2, 2, std::string(4086, 'a'));
  // 14 is the size field's own 4 bytes plus the 10 it counts besides the body; the field itself
  // reads 4086 + 10 = 4096.
  EXPECT_EQ(packet.size(), 4086u + 14);
  EXPECT_EQ(read_i32_le(packet, 0), 4096);
  EXPECT_EQ(read_i32_le(packet, 4), 2);
  EXPECT_EQ(read_i32_le(packet, 8), 2);
}

TEST(ReadI32Le, NeedsFourBytes) {
  EXPECT_EQ(read_i32_le("\xFF\xFF\xFF\xFF"s, 0), -1);
  EXPECT_EQ(read_i32_le("\x01\x02\x03"s, 0), std::nullopt);
  EXPECT_EQ(read_i32_le("\x00\x01\x00\x00\x00"s, 1), 1);
  EXPECT_EQ(read_i32_le("ab"s, 5), std::nullopt);
}

TEST(TrimEndWhiteSpace, RemovesUnicodeWhiteSpaceAtTheEndOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \r\n\t", "  a b"},
      {"x\xC2\xA0\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {"\r\n", ""},
      {"tail\xC3\xA9", "tail\xC3\xA9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_end_white_space(in), out);
}

}  // namespace
}  // namespace quilm::remote
