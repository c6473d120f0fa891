#include "base/json_write.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quilm::base::json {
namespace {

TEST(JsonWrite, NumbersInTheirOwnShortestForm) {
  const float nan_f = std::numeric_limits<float>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    std::string written;
    const char* want;
  } const cases[] = {
      {format_float(12.1f), "12.1"},
      {format_float(0.1f), "0.1"},
      {format_float(33.333332f), "33.333332"},
      {format_float(5.0f), "5.0"},
      {format_float(0.0f), "0.0"},
      {format_float(-0.0f), "-0.0"},
      {format_float(1e20f), "1e+20"},
      {format_float(nan_f), "null"},
      {format_float(-std::numeric_limits<float>::infinity()), "null"},
      {format_double(12.1), "12.1"},
      {format_double(static_cast<double>(12.1f)), "12.100000381469727"},
      {format_double(0.1 + 0.2), "0.30000000000000004"},
      {format_double(100.0), "100.0"},
      {format_double(inf), "null"},
      {Writer().value(std::int64_t{-9223372036854775807 - 1}).take(), "-9223372036854775808"},
      {Writer().value(std::uint64_t{18446744073709551615u}).take(), "18446744073709551615"},
      {Writer().value(std::uint16_t{65535}).take(), "65535"},
      {Writer().value(12.1f).take(), "12.1"},
      {Writer().value(std::optional<float>(2.5f)).take(), "2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.want);
}

TEST(JsonWrite, StringsEscapedAndAlwaysValid) {
  struct {
    std::string_view in;
    const char* want;
  } const cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\u00e9\u20ac\U0001F600", "\"\u00e9\u20ac\U0001F600\""},
      {"a\xFF" "b", "\"a\uFFFDb\""},
      {"\xC0\xAF", "\"\uFFFD\uFFFD\""},
      {"\xED\xA0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
      {"\xE2\x82", "\"\uFFFD\uFFFD\""},
  };
  for (const auto& c : cases) {
    const std::string out = quote(c.in);
    EXPECT_EQ(out, c.want);
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

// Plain bytes are taken eight at a time: a byte that needs escaping is found at every place in a word.
TEST(JsonWrite, ASpecialByteIsFoundAtEveryPlace) {
  const std::string_view specials[] = {"\"", "\\", "\n", std::string_view("\0", 1), "\x1f", "\x7f", "\u00e9",
                                       "\U0001F600"};
  for (const auto special : specials) {
    for (std::size_t at = 0; at <= 24; ++at) {
      const std::string in = std::string(at, 'a') + std::string(special) + std::string(24 - at, 'b');
      EXPECT_EQ(quote(in), nlohmann::json(in).dump()) << at;
    }
  }
  EXPECT_EQ(quote(std::string(16, 'a') + "\xFF"), "\"" + std::string(16, 'a') + "\uFFFD\"");
}

TEST(JsonWrite, NestedContainersInOrderWithNulls) {
  Writer w;
  w.begin_object()
      .field("z", 1)
      .field("a", std::optional<std::string>())
      .field("list", std::vector<std::string>{"x", "y"})
      .field("empty", std::vector<int>{})
      .key("rows")
      .array([&] {
        w.object([&] { w.field("cpu", 12.1f).field("ok", true); });
        w.object([] {});
        w.null();
        w.raw(R"({"pre":"made"})");
      })
      .field("nested", nlohmann::ordered_json::parse(R"({"b":1,"a":[null]})"))
      .field("text", "t")
      .end_object();
  EXPECT_EQ(w.text(),
            R"({"z":1,"a":null,"list":["x","y"],"empty":[],"rows":[{"cpu":12.1,"ok":true},{},null,{"pre":"made"}],)"
            R"("nested":{"b":1,"a":[null]},"text":"t"})");
}

TEST(JsonWrite, OrderedJsonHelpers) {
  nlohmann::ordered_json row;
  row["name"] = "n";
  row["load"] = f32_as_double(12.1f);
  row["nan"] = f32_as_double(std::numeric_limits<float>::quiet_NaN());
  row["missing"] = nullable(std::optional<int>());
  row["present"] = nullable(std::optional<int>(3));
  row["bad"] = std::string("\xFF");
  EXPECT_EQ(to_text(row), "{\"name\":\"n\",\"load\":12.1,\"nan\":null,\"missing\":null,\"present\":3,\"bad\":\"\uFFFD\"}");
}

TEST(CompactJson, MembersKeptInTheirOrder) {
  struct Case {
    const char* text;
    std::optional<std::string> compact;
  };
  const Case cases[] = {
      {" {\"z\": 1, \"a\": [true, null, 2.5, \"x\"]}\n", R"({"z":1,"a":[true,null,2.5,"x"]})"},
      {"[]", "[]"},
      {"\"text\"", "\"text\""},
      {"-0.0", "-0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"null", "null"},
      {"", std::nullopt},
      {"<html></html>", std::nullopt},
      {"{} {}", std::nullopt},
      {"{\"a\":1,}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(compact_json(c.text), c.compact);
  }
  EXPECT_EQ(compact_json(std::string(100000, '[') + std::string(100000, ']')), std::nullopt);
}

}  // namespace
}  // namespace quilm::base::json
