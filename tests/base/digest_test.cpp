/*
 * Checks SHA-512 against known digests, fed whole and in pieces, and the comparison of hex digests
 * written in different letter case.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace quilm::base {
namespace {

TEST(Digest, Sha512KnownAnswers) {
  const struct {
    std::string input;
    std::string hex;
  } cases[] = {
      {"",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a8"
       "1a538327af927da3e"},
      {"abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80"
       "e2a9ac94fa54ca49f"},
      {std::string(1'000'000, 'a'),
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2"
       "e4eadb217ad8cc09b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha512_hex(c.input), c.hex);
    // Fed in uneven pieces, the incremental digest is the same.
    Sha512 incremental;
    // Pieces grow 1, 4, 13, 40, 121, so they start at 0, 1, 5, 18, 58 and don't line up with
    // SHA-512's 128-byte blocks; substr clips the last. Empty input skips the loop, which tests a
    // digest without an update.
    for (std::size_t at = 0, piece = 1; at < c.input.size(); at += piece, piece = piece * 3 + 1)
      incremental.update(std::string_view(c.input).substr(at, piece));
    EXPECT_EQ(incremental.final_hex(), c.hex);
  }
}

TEST(Digest, ComparesHexIgnoringAsciiCaseOnly) {
  const std::string lower = sha512_hex("abc");
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(hex_digest_equal(lower, upper));
  EXPECT_TRUE(hex_digest_equal("", ""));
  EXPECT_FALSE(hex_digest_equal(lower, lower.substr(1)));
  EXPECT_FALSE(hex_digest_equal(lower, sha512_hex("abd")));
  // The second bytes differ only in bit 0x20, as ASCII letter cases do, so folding that bit
  // blindly would call them equal.
  EXPECT_FALSE(hex_digest_equal("\xC3\xA9", "\xC3\x89"));  // é and É: not ASCII
}

}  // namespace
}  // namespace quilm::base
