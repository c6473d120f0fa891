/*
 * Checks that JSON is turned into C++ values under strict rules and that each refusal carries a
 * predictable message. Sample records and an enum publish static specs, which the decode templates
 * look up to map keys, array positions and variant names onto members. Table-driven cases then
 * feed text, and in places already parsed values, through decode and parse_untrusted and compare
 * either the result or the exact error. Deeply nested, malformed and badly encoded input goes the
 * same way and must come back as an error value. The helpers that word the messages are also
 * tested on their own, since the decoding errors are built from the same phrases.
 */
#include "base/json_decode.h"
#include "base/quoted_form.h"
#include "base/utf8.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sample {

// The order matters: the spec below is given only names, so position is what ties "red" to 0 and
// "dark-blue" to 1. Adding or moving an enumerator means changing that list in step.
enum class Colour : std::uint8_t { red, dark_blue };

struct Inner {
  std::int64_t n = 0;
  std::optional<std::string> note;

  // Outer's defaulted comparison needs this one, because it compares a vector and an optional of
  // Inner.
  bool operator==(const Inner&) const = default;
};

// One field of each kind and type.
struct Outer {
  std::string name;
  bool on = false;
  std::uint16_t port = 0;
  std::optional<std::int64_t> limit;
  Colour colour = Colour::red;
  std::vector<Inner> items;
  std::optional<Inner> extra;
  bool flag = true;  // defaulted: true when absent

  bool operator==(const Outer&) const = default;
};

struct Login {
  std::string username;
  std::string password;
  std::optional<std::string> totp_code;
};

namespace json = quilm::base::json;

// The tag parameter carries Colour as a template argument, so argument-dependent lookup reaches
// namespace sample from the decoder's templates. The spec is a function-local static: it is built
// on the first call, and the returned reference stays valid afterwards.
const json::EnumSpec& json_enum(json::Type<Colour>) {
  static const json::EnumSpec spec("Colour", {"red", "dark-blue"});
  return spec;
}

// Since note is defaulted, the array form may stop before it: [1] reads as n = 1 with no note. An
// empty array still fails, with "invalid length 0, expected struct Inner with 2 elements", because
// n is required.
const json::RecordSpec& json_record(json::Type<Inner>) {
  static const json::RecordSpec spec{"Inner", {json::required<&Inner::n>("n"), json::defaulted<&Inner::note>("note")}};
  return spec;
}

// List order is part of the format. It gives each field its index in the array form, and it
// decides which missing field is reported first: {"items":[],"colour":"red"} names `name`. An
// optional field may be left out of an object but must hold its place in an array, as the null for
// limit does. Defaulted fields may also be dropped from the end of an array, so six elements are
// enough although the message for five speaks of 8.
const json::RecordSpec& json_record(json::Type<Outer>) {
  static const json::RecordSpec spec{"Outer",
                                     {
                                         json::required<&Outer::name>("name"),
                                         json::required<&Outer::on>("on"),
                                         json::required<&Outer::port>("port"),
                                         json::optional<&Outer::limit>("limit"),
                                         json::required<&Outer::colour>("colour"),
                                         json::required<&Outer::items>("items"),
                                         json::defaulted<&Outer::extra>("extra"),
                                         json::defaulted<&Outer::flag>("flag"),
                                     }};
  return spec;
}

// The string here, not the C++ type name, is what appears in messages, as in "expected struct
// LoginPayload". Because totpCode is optional rather than defaulted,
// {"username":"u","password":"p"} reads while the array ["u","p"] is refused with invalid length
// 2.
const json::RecordSpec& json_record(json::Type<Login>) {
  static const json::RecordSpec spec{"LoginPayload",
                                     {
                                         json::required<&Login::username>("username"),
                                         json::required<&Login::password>("password"),
                                         json::optional<&Login::totp_code>("totpCode"),
                                     }};
  return spec;
}

}  // namespace sample

namespace quilm::base::json {
namespace {

using sample::Colour;
using sample::Inner;
using sample::Outer;

// Holds just the required fields, leaving out limit, extra and flag. Cases append bytes to it to
// show that a complete value followed by something else is still rejected, so it has to stay
// acceptable by itself.
constexpr const char* kValid = R"({"name":"a","on":true,"port":80,"colour":"red","items":[]})";

struct Case {
  // Becomes the last part of the GoogleTest test name, so it must be unique within its suite and
  // use only letters, digits and underscores.
  const char* name;
  // A std::string rather than a C string, because some inputs contain zero bytes that would
  // otherwise end the text early.
  std::string text;
  const char* error;  // nullptr: reads; "": rejected with the parser's own wording
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Printing the name
// keeps inputs of up to hundreds of thousands of characters out of the test output.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OuterCases : public ::testing::TestWithParam<Case> {};

// Each case is decoded as Outer, and the error pointer selects the check. For a rejected input the
// message must be valid UTF-8 even when the input is not: the case with a stray 0xFF byte after
// {"junk": { expects that byte to be quoted as EF BF BD, the replacement character.
TEST_P(OuterCases, ReadsOrFailsWithTheText) {
  const auto& c = GetParam();
  const auto result = decode<Outer>(c.text);
  if (c.error == nullptr) {
    // The streamed error() is evaluated only when the check fails, so it is not called on a result
    // that holds a value.
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    // ASSERT leaves the test body on failure, which keeps the error() calls below from running on
    // a successful result.
    ASSERT_FALSE(result.has_value());
    // An empty expected text skips the wording comparison only; the rejection and the UTF-8 check
    // still apply.
    if (*c.error) {
      EXPECT_EQ(result.error(), c.error);
    }
    // The text may reach the page inside a JSON answer, whatever bytes the input held.
    EXPECT_TRUE(quilm::base::is_utf8(result.error())) << result.error();
  }
}

// Writes all openers and then all closers with nothing between them. That is complete JSON for
// brackets, but with {"a": as the opener the innermost key has no value, so callers wanting valid
// objects must insert one at depth * 5, the opener being five characters long.
std::string nested(std::size_t depth, const char* open, const char* close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// Places the value under a key Outer does not know, ahead of a full set of required fields, so the
// outcome depends on that value alone. It shows that skipped values are still checked: 127 nested
// arrays plus this object make 128 levels and read, 129 arrays are refused, and so is the number
// 1e400.
std::string with_extra(const std::string& value) {
  return std::string(R"({"junk":)") + value + R"(,"name":"a","on":true,"port":80,"colour":"red","items":[]})";
}

// The numeric cases sit on the edges of the types. For limit, 9223372036854775808 is one above the
// i64 maximum and fails, while -9223372036854775808 is the minimum and reads. For port,
// 18446744073709551615 still fits an unsigned 64-bit integer and gives "invalid value"; one more
// is held as floating point, so the message changes to "invalid type" and shows the rounded
// 18446744073709552000.0. The duplicate `on` case also lacks `name`, so it fixes that a repeated
// key is reported before missing fields are.
INSTANTIATE_TEST_SUITE_P(
    Rules, OuterCases,
    ::testing::Values(
        Case{"valid", kValid, nullptr},
        Case{"array_form_minimum", R"(["a",true,80,null,"red",[]])", nullptr},
        Case{"array_form_short", R"(["a",true,80,null,"red"])", "invalid length 5, expected struct Outer with 8 elements"},
        Case{"array_form_full", R"(["a",true,80,5,{"dark-blue":null},[[1],{"n":2}],[3,"x"],false])", nullptr},
        Case{"array_form_too_long", R"(["a",true,80,5,"red",[],null,false,1])", ""},
        Case{"inner_array_empty", R"(["a",true,80,null,"red",[[]]])", "invalid length 0, expected struct Inner with 2 elements"},
        Case{"missing_in_declaration_order", R"({"items":[],"colour":"red"})", "missing field `name`"},
        Case{"duplicate_known_key", R"({"on":true,"on":true})", "duplicate field `on`"},
        Case{"unknown_keys_any_value", with_extra(R"([1,{"a":[null,true,2.5,"s"]}])"), nullptr},
        Case{"i64_fraction", R"({"name":"a","on":true,"port":80,"limit":2.5,"colour":"red","items":[]})",
             "invalid type: floating point `2.5`, expected i64"},
        Case{"i64_too_big", R"({"name":"a","on":true,"port":80,"limit":9223372036854775808,"colour":"red","items":[]})",
             "invalid value: integer `9223372036854775808`, expected i64"},
        Case{"i64_smallest", R"({"name":"a","on":true,"port":80,"limit":-9223372036854775808,"colour":"red","items":[]})",
             nullptr},
        Case{"u16_huge_integer", R"({"name":"a","on":true,"port":18446744073709551615,"colour":"red","items":[]})",
             "invalid value: integer `18446744073709551615`, expected u16"},
        Case{"u16_beyond_u64", R"({"name":"a","on":true,"port":18446744073709551616,"colour":"red","items":[]})",
             "invalid type: floating point `18446744073709552000.0`, expected u16"},
        Case{"string_quoted_in_message", R"({"name":"a","on":"y\"\n\u0001","port":80,"colour":"red","items":[]})",
             "invalid type: string \"y\\\"\\n\\u{1}\", expected a boolean"},
        Case{"map_for_text", R"({"name":{},"on":true,"port":80,"colour":"red","items":[]})",
             "invalid type: map, expected a string"},
        Case{"sequence_for_text", R"({"name":[],"on":true,"port":80,"colour":"red","items":[]})",
             "invalid type: sequence, expected a string"},
        Case{"boolean_for_port", R"({"name":"a","on":true,"port":false,"colour":"red","items":[]})",
             "invalid type: boolean `false`, expected u16"},
        Case{"enum_sequence", R"({"name":"a","on":true,"port":80,"colour":["red"],"items":[]})",
             "invalid type: sequence, expected enum Colour"},
        Case{"enum_unknown", R"({"name":"a","on":true,"port":80,"colour":"blue","items":[]})",
             "unknown variant `blue`, expected one of `red`, `dark-blue`"},
        Case{"list_of_records_wrong_element", R"({"name":"a","on":true,"port":80,"colour":"red","items":[5]})",
             "invalid type: integer `5`, expected struct Inner"},
        Case{"nesting_at_the_limit", with_extra(nested(127, "[", "]")), nullptr}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Hostile input: an error, never a crash.
INSTANTIATE_TEST_SUITE_P(
    HostileInput, OuterCases,
    ::testing::Values(
        Case{"deep_arrays", with_extra(nested(100000, "[", "]")), "recursion limit exceeded"},
        Case{"deep_arrays_at_the_top", nested(100000, "[", "]"), ""},
        Case{"deep_objects_in_unknown_key", with_extra(nested(50000, R"({"a":)", "}").append("null")), ""},
        Case{"deep_unknown_arrays", with_extra(nested(129, "[", "]")), "recursion limit exceeded"},
        Case{"unclosed_deep", std::string(200000, '['), ""},
        Case{"number_overflow", with_extra("1e400"), ""},
        Case{"long_number", with_extra(std::string(5000, '9')), ""},
        Case{"long_number_as_port", R"({"name":"a","on":true,"port":)" + std::string(400, '9') + R"(,"colour":"red","items":[]})", ""},
        Case{"invalid_utf8_in_string", std::string(R"({"name":"a)") + "\xC3\x28" + R"(","on":true})", ""},
        Case{"overlong_utf8", std::string(R"({"name":")") + "\xC0\xAF" + R"("})", ""},
        Case{"utf8_surrogate_bytes", std::string(R"({"name":")") + "\xED\xA0\x80" + R"("})", ""},
        Case{"truncated_utf8_at_end", std::string(R"({"name":")") + "\xE2\x82", ""},
        Case{"invalid_byte_outside_string", std::string(kValid) + "\xFF", ""},
        Case{"invalid_byte_where_a_key_goes", std::string(R"({"junk": {)") + "\xFF",
             "parse error at line 1, column 11: syntax error while parsing object key - invalid literal; "
             "last read: '\"junk\": {\xEF\xBF\xBD'; expected string literal"},
        Case{"lone_surrogate_escape", R"({"name":"\ud800","on":true,"port":80,"colour":"red","items":[]})", ""},
        Case{"raw_control_character", std::string(R"({"name":"a)") + "\x01" + R"("})", ""},
        Case{"byte_order_mark", "\xEF\xBB\xBF" + std::string(kValid), ""},
        Case{"nul_after_value", std::string(kValid) + std::string(1, '\0'), ""},
        Case{"nul_after_value_and_space", std::string(kValid) + " " + std::string(1, '\0') + "garbage", ""},
        Case{"nul_inside_value", std::string(R"({"name":"a",)") + std::string(1, '\0'), ""},
        Case{"trailing_garbage", std::string(kValid) + " ]", ""},
        Case{"comment", std::string(kValid) + " /* c */", ""},
        Case{"single_quotes", R"({'name':'a'})", ""},
        Case{"bare_word", "nul", ""},
        Case{"empty", "", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(JsonDecode, ValuesOfEachKind) {
  const auto v = decode<Outer>(R"({"colour":{"dark-blue":null},"name":"\u00e9\n","on":false,"port":65535,
      "limit":-4,"items":[{"n":1},[2,"two"]],"extra":{"n":3,"note":null},"flag":false})");
  ASSERT_TRUE(v.has_value()) << v.error();
  const Outer want{"\u00e9\n", false, 65535, -4, Colour::dark_blue,
                   {Inner{1, std::nullopt}, Inner{2, "two"}}, Inner{3, std::nullopt}, false};
  EXPECT_EQ(*v, want);

  // With the three non-required fields absent, limit and extra come back empty and flag keeps its
  // member initialiser, true, rather than turning into false.
  const auto defaults = decode<Outer>(kValid);
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->limit, std::nullopt);
  EXPECT_EQ(defaults->extra, std::nullopt);
  EXPECT_TRUE(defaults->flag);
}

TEST(JsonDecode, PlainTypesAtTheTop) {
  EXPECT_EQ(decode<std::string>(R"("x")").value(), "x");
  EXPECT_EQ(decode<std::optional<std::string>>("null").value(), std::nullopt);
  EXPECT_EQ(decode<std::vector<std::uint8_t>>("[0, 255]").value(), (std::vector<std::uint8_t>{0, 255}));
  // 256 and, on the next line, -2147483649 are each one step outside the target type. Both must be
  // refused with the number quoted, not wrapped or clamped.
  EXPECT_EQ(decode<std::vector<std::uint8_t>>("[256]").error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(decode<std::int32_t>("-2147483649").error(), "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(decode<double>("5").value(), 5.0);
  EXPECT_EQ(decode<bool>("null").error(), "invalid type: null, expected a boolean");
}

// Gives an empty string for a successful result, so comparing it with an expected message fails
// cleanly instead of calling error() on a result that holds a value.
std::string error_of(const auto& result) { return result ? std::string() : result.error(); }

// Decoding an already parsed value (the dispatcher's arguments) gives the same values and texts.
TEST(JsonDecode, FromParsedValue) {
  struct {
    const char* text;
    const char* error;
    // Compared only for the accepted inputs; an explicit null and an absent totpCode must both
    // give nullopt.
    std::optional<std::string> totp;
  } const cases[] = {
      {R"({"username":"u","password":"p"})", nullptr, std::nullopt},
      {R"({"username":"u","password":"p","totpCode":null,"other":[1]})", nullptr, std::nullopt},
      {R"({"username":"u","password":"p","totpCode":"123456"})", nullptr, "123456"},
      {R"({"password":"p"})", "missing field `username`", std::nullopt},
      {R"({"username":"u","password":5})", "invalid type: integer `5`, expected a string", std::nullopt},
      {R"({"username":"u","password":"p","totpCode":true})", "invalid type: boolean `true`, expected a string",
       std::nullopt},
      {R"(["u","p"])", "invalid length 2, expected struct LoginPayload with 3 elements", std::nullopt},
      {R"("login")", "invalid type: string \"login\", expected struct LoginPayload", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto from_dom = decode<sample::Login>(nlohmann::json::parse(c.text));
    const auto from_ordered = decode<sample::Login>(nlohmann::ordered_json::parse(c.text));
    const auto from_text = decode<sample::Login>(std::string_view(c.text));
    // The three results share one type, so a single loop can hold parsed, order-keeping parsed and
    // raw text input to the same expectations. Pointers avoid copying the results into the list.
    for (const auto* r : {&from_dom, &from_ordered, &from_text}) {
      if (c.error == nullptr) {
        ASSERT_TRUE(r->has_value()) << c.text << ": " << r->error();
        EXPECT_EQ((*r)->username, "u");
        EXPECT_EQ((*r)->totp_code, c.totp);
      } else {
        EXPECT_EQ(error_of(*r), c.error) << c.text;
      }
    }
  }
}

TEST(JsonDecode, DeepParsedValueIsRefused) {
  // The library's own parse accepts this depth, so the refusal has to come from decode. The
  // nesting sits under an unknown key and `name` is missing too, yet the recursion limit is what
  // gets reported.
  const auto deep = nlohmann::json::parse(R"({"junk":)" + nested(5000, "[", "]") + "}");
  EXPECT_EQ(error_of(decode<Outer>(deep)), "recursion limit exceeded");
}

// The texts for one value against an expectation, as the dispatcher reports a bad argument.
TEST(JsonDecode, MismatchTexts) {
  // The value is a json object, so each C++ literal picks the JSON kind: 5 is an integer and
  // 27015.0 floating point. The expected texts keep that difference visible with a trailing .0,
  // write large and small numbers without an exponent, and preserve the sign of -0.0.
  struct {
    nlohmann::json value;
    const char* unexpected;
  } const descriptions[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {5, "integer `5`"},
      {-5, "integer `-5`"},
      {std::uint64_t{18446744073709551615u}, "integer `18446744073709551615`"},
      {2.5, "floating point `2.5`"},
      {27015.0, "floating point `27015.0`"},
      {1e21, "floating point `1000000000000000000000.0`"},
      {0.1, "floating point `0.1`"},
      {-1.5e-7, "floating point `-0.00000015`"},
      {-0.0, "floating point `-0.0`"},
      {123.456, "floating point `123.456`"},
      {"x", "string \"x\""},
      {"tab\there's \\", "string \"tab\\there's \\\\\""},
      {nlohmann::json::object(), "map"},
      {nlohmann::json::array(), "sequence"},
  };
  for (const auto& d : descriptions) EXPECT_EQ(describe_unexpected(d.value), d.unexpected);

  // The two builders join the description of what was found with the phrase for what was wanted. A
  // wrong kind of value is an invalid type; a right kind outside the range is an invalid value, as
  // with 70000 against the u16 maximum of 65535.
  EXPECT_EQ(invalid_type(nlohmann::json(2.5), expectation<std::int64_t>()), "invalid type: floating point `2.5`, expected i64");
  EXPECT_EQ(invalid_type(nlohmann::json("x"), expectation<bool>()), "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(invalid_value(nlohmann::json(70000), expectation<std::uint16_t>()),
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(invalid_type(nlohmann::ordered_json::object(), expectation<std::string>()),
            "invalid type: map, expected a string");

  EXPECT_EQ(expectation<std::string>(), "a string");
  // An optional is described by the type it holds, which is why a boolean totpCode is reported as
  // "expected a string".
  EXPECT_EQ(expectation<std::optional<std::string>>(), "a string");
  EXPECT_EQ(expectation<std::vector<std::string>>(), "a sequence");
  EXPECT_EQ(expectation<Outer>(), "struct Outer");
  EXPECT_EQ(expectation<Colour>(), "enum Colour");
  EXPECT_EQ(quoted_form(std::string_view("a\0b\x7f\xC2\x85\xE2\x82\xAC'", 10)), "\"a\\0b\\u{7f}\\u{85}\u20ac'\"");
}

TEST(JsonDecode, MapsOfTexts) {
  using Map = std::map<std::string, std::string>;
  struct {
    std::string text;
    std::optional<Map> value;  // nullopt: rejected
    const char* error;         // "": the reader's own wording
  } const cases[] = {
      {R"({})", Map{}, nullptr},
      {R"( {"a":"admin","b":"member"} )", Map{{"a", "admin"}, {"b", "member"}}, nullptr},
      {R"({"\u0061":"x"})", Map{{"a", "x"}}, nullptr},
      {R"({"a":"admin","a":"admin"})", std::nullopt, "duplicate key `a`"},
      {R"({"a":"admin","a":)", std::nullopt, "duplicate key `a`"},
      {R"({"a":"admin","b":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"a":{"b":"c"}})", std::nullopt, "invalid type: map, expected a string"},
      {R"({"a":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"(["a"])", std::nullopt, "invalid type: sequence, expected a map"},
      {R"("a")", std::nullopt, "invalid type: string \"a\", expected a map"},
      {R"({"a":"x"} x)", std::nullopt, ""},
      {std::string(R"({"a":"x"})") + std::string(1, '\0') + "x", std::nullopt, ""},
      {"\xEF\xBB\xBF{}", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = decode<Map>(std::string_view(c.text));
    // The presence of an expected map decides the branch, so the null error pointers of accepted
    // rows are not dereferenced further down.
    if (c.value) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *c.value);
    } else {
      ASSERT_FALSE(result.has_value());
      if (*c.error) {
        EXPECT_EQ(result.error(), c.error);
      }
    }
  }
  EXPECT_EQ(decode<Map>(nlohmann::json::parse(R"({"a":"x"})")).value(), (Map{{"a", "x"}}));
  EXPECT_EQ(expectation<Map>(), "a map");
}

TEST(JsonDecode, SingleVariantEnumText) {
  // A lone variant is listed without the words "one of"; with two or more, this text becomes the
  // tail of messages such as "unknown variant `blue`, expected one of `red`, `dark-blue`".
  EXPECT_EQ(EnumSpec("One", {"only"}).expected_variants, "`only`");
  EXPECT_EQ(EnumSpec("Two", {"a", "b"}).expected_variants, "one of `a`, `b`");
}

// Texts from outside read as values: the strict reader's nesting limit, so that the value can be copied
// and written without running out of stack.
TEST(JsonParseUntrusted, NestingIsLimited) {
  // Cases sit exactly at kMaxDepth and one level above it, so the limit itself is accepted. The
  // 200000 unclosed brackets must report the recursion limit and not a syntax error, which shows
  // that reading stops at the limit instead of running on to the end of the text.
  struct {
    const char* name;
    std::string text;
    const char* error;  // nullptr: reads
  } const cases[] = {
      {"message", R"({"id":1,"args":{"a":[1,"x",null,2.5]}})", nullptr},
      {"at the limit", nested(kMaxDepth, "[", "]"), nullptr},
      {"objects at the limit", nested(kMaxDepth, R"({"a":)", "}").insert(kMaxDepth * 5, "null"), nullptr},
      {"one deeper", nested(kMaxDepth + 1, "[", "]"), "recursion limit exceeded"},
      {"100000 deep arrays", nested(100000, "[", "]"), "recursion limit exceeded"},
      {"100000 deep objects", nested(100000, R"({"a":)", "}").insert(500000, "null"), "recursion limit exceeded"},
      {"unclosed", std::string(200000, '['), "recursion limit exceeded"},
      {"syntax error", R"({"a":})",
       "parse error at line 1, column 6: syntax error while parsing value - unexpected '}'; expected '[', '{', "
       "or a literal"},
      {"trailing text", "{} x",
       "parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: '{} x'; "
       "expected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = parse_untrusted(c.text);
    if (c.error != nullptr) {
      EXPECT_EQ(error_of(value), c.error);
      continue;
    }
    ASSERT_TRUE(value.has_value()) << value.error();
    // Copying and dumping both walk the whole nested value, so the cases at the limit exercise
    // them at the greatest accepted depth.
    const nlohmann::json copy = *value;
    EXPECT_EQ(copy.dump(), nlohmann::json::parse(c.text).dump());
    // The template argument chooses the result type. With ordered_json the keys keep their order
    // from the text, and the dump is compared with an ordered parse for that reason.
    EXPECT_EQ(parse_untrusted<nlohmann::ordered_json>(c.text)->dump(), nlohmann::ordered_json::parse(c.text).dump());
  }
}

// A failed read keeps what came before the failure: a message's id written ahead of its arguments.
TEST(JsonParseUntrusted, KeepsWhatWasReadBeforeAFailure) {
  // Passed by address and filled while reading, so it is usable even though the returned result
  // holds only an error.
  nlohmann::json so_far;
  const auto value = parse_untrusted(R"({"id":7,"name":"x","args":)" + nested(100000, "[", "]") + "}", &so_far);
  EXPECT_EQ(error_of(value), "recursion limit exceeded");
  // The fallbacks 0 and "" differ from the expected values, so a member that was not kept would
  // fail the check.
  EXPECT_EQ(so_far.value("id", 0), 7);
  EXPECT_EQ(so_far.value("name", ""), "x");
}

}  // namespace
}  // namespace quilm::base::json
