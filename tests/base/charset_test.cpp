/*
 * Runs decode_text on raw bytes with a Content-Type value and compares the UTF-8 that comes out.
 */
#include "base/charset.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quilm::base {
namespace {

TEST(DecodeText, ByCharsetAndByteOrderMark) {
  struct Case {
    const char* content_type;
    std::string bytes;
    std::string text;
  };
  // The mark FE FF outranks the declared ISO-8859-1. With an unknown or absent charset the bytes
  // are read as UTF-8, and a bad one becomes EF BF BD. Explicit lengths keep the zero bytes in the
  // UTF-16 inputs.
  const std::vector<Case> cases = {
      {"text/plain; charset=ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
      {"text/plain; charset=\"windows-1252\"", "\x80 5", "\xe2\x82\xac 5"},
      {"text/plain;charset=Shift_JIS", "\x93\xfa\x96\x7b", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"text/plain; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
      {"text/plain", "\xef\xbb\xbfok", "ok"},
      {"text/plain; charset=ISO-8859-1", std::string("\xfe\xff\0A", 4), "A"},
      {"application/json", "bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"text/plain; charset=no-such-charset", "ok \xc3\xa9", "ok \xc3\xa9"},
      {"", "plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(decode_text(c.bytes, c.content_type), c.text);
  }
}

}  // namespace
}  // namespace quilm::base
