#include "base/base64.h"

#include <gtest/gtest.h>

namespace quilm::base {
namespace {

TEST(Base64, EncodesWithFill) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xfb\xff\x00", 3), "+/8A"}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes);
  }
}

TEST(Base64, DecodingIsStrict) {
  const char* refused[] = {
      "QR==",   // leftover bits not zero
      "Zm9=",   // leftover bits not zero
      "Zg=",    // fill missing one "="
      "Zg",     // fill missing
      "Zm8",    // fill missing
      "Zg===",  // one "=" too many
      "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm9-", "Zm9_", "====", "Z===",
      "Zm9\xB2", "\x80m9v", "Zm\xFF=",  // bytes above 0x7F (libsodium 1.0.18 reads them as digits)
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64_decode(text).has_value());
  }
}

}  // namespace
}  // namespace quilm::base
