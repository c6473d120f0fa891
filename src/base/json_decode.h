#pragma once
// Strict JSON decoding of typed values, driven by nlohmann-json's SAX parser.
//
// A record is described once by a field table; everything else (texts, flags, integers, optional values,
// lists, enumerations, nested records) is known by its C++ type. The rules and error texts:
//   - a record reads from an object or from an array of its values in declaration order;
//   - object form: unknown keys are skipped with any value; a known key seen twice fails
//     "duplicate field `{key}`" before its value is read; after "}" the first required field missing in
//     declaration order fails "missing field `{key}`";
//   - array form: fewer elements than the record's minimum fail
//     "invalid length {n}, expected struct {Name} with {N} elements"; more elements than fields fail too;
//   - an enumeration reads from a string holding a wire value or from an object {"<wire value>": null};
//     any other text fails "unknown variant `{text}`, expected one of `a`, `b`, `c`";
//   - a map (std::map<std::string, T>) reads from an object only; a key given twice fails
//     "duplicate key `{key}`" before its value is read;
//   - a value of the wrong JSON type fails "invalid type: {unexpected}, expected {expectation}";
//     an integer out of range fails "invalid value: integer `70000`, expected u16";
//     a number with a fraction or an exponent is a float and never an integer;
//   - only JSON white space may stand around the value (no byte-order mark, nothing after it);
//   - nesting deeper than kMaxDepth fails "recursion limit exceeded".
//
// Arguments of commands (already parsed): decode<std::string>(args.at("id")) fails
// "invalid type: integer `5`, expected a string"; decode<std::optional<std::int64_t>>(v) accepts null;
// decode<LoginPayload>(args.at("payload")) reads a record with the same rules and texts as the text reader.
//
// Adding a record: declare, in the record's namespace (found by argument-dependent lookup),
//
//   const quilm::base::json::RecordSpec& json_record(quilm::base::json::Type<LoginPayload>) {
//     static const quilm::base::json::RecordSpec spec{"LoginPayload", {
//         quilm::base::json::required<&LoginPayload::username>("username"),
//         quilm::base::json::required<&LoginPayload::password>("password"),
//         quilm::base::json::optional<&LoginPayload::totp_code>("totpCode"),
//     }};
//     return spec;
//   }
//
// and call decode<LoginPayload>(text) or decode<LoginPayload>(nlohmann_value). The hook must be declared
// before the call to decode is compiled. Enumerations likewise declare
//   const EnumSpec& json_enum(Type<E>)   with the wire values in ordinal order (E's values are 0, 1, 2 …).
//
// Field kinds (what absence means):
//   required<&T::m>   absent in the object form: "missing field"; absent in the array form: length error.
//   optional<&T::m>   absent in the object form: keeps its initial value (an empty optional); in the array
//                     form its element must be present (null allowed for std::optional members).
//   defaulted<&T::m>  absent in either form: keeps the member's initial value (its default member
//                     initializer, e.g. `bool mandatory = true;`).
// Decoding starts from a value-initialised T, so defaults are the struct's own member initializers.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace quilm::base::json {

inline constexpr std::size_t kMaxDepth = 128;

// ---- Texts for one JSON value against an expectation (the reader's wording) ----------------------

// The description of a value inside "invalid type: {}, expected {}":
// "null", "boolean `true`", "integer `5`", "floating point `2.5`", "string \"x\"", "map", "sequence".
std::string describe_unexpected(const nlohmann::json& value);
std::string describe_unexpected(const nlohmann::ordered_json& value);

// "invalid type: {describe_unexpected(value)}, expected {expected}".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string invalid_type(const nlohmann::ordered_json& value, std::string_view expected);

// "invalid value: {describe_unexpected(value)}, expected {expected}" (an integer out of range, say).
std::string invalid_value(const nlohmann::json& value, std::string_view expected);
std::string invalid_value(const nlohmann::ordered_json& value, std::string_view expected);

// The shortest form of a double as the description shows it: 2.5 → "2.5", 27015.0 → "27015.0".
std::string float_display(double value);

// ---- Type descriptions --------------------------------------------------------------------------------

class Context;  // the decoder's state while one text is read (json_decode.cpp)

// One scalar JSON value as the parser hands it over.
struct Scalar {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string };
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string_view string;
};

// How one C++ type reads. Every function returns false after recording an error in the context.
struct TypeOps {
  std::string (*expected)();  // "a string", "u16", "struct ServerConfig" …
  bool (*scalar)(void* target, const Scalar& value, Context& ctx);
  bool (*begin_object)(void* target, Context& ctx);  // pushes the reader of the object's members
  bool (*begin_array)(void* target, Context& ctx);   // pushes the reader of the array's elements
};

template <class T>
struct Type {};

enum class Presence { required, optional, defaulted };

struct Field {
  std::string_view key;
  Presence presence;
  const TypeOps* ops;
  void* (*access)(void* record);
};

struct RecordSpec {
  RecordSpec(std::string_view name, std::vector<Field> fields);
  std::string name;
  std::vector<Field> fields;
  std::size_t min_elements;  // position of the last field that has no default in the array form
};

struct EnumSpec {
  EnumSpec(std::string_view name, std::vector<std::string_view> wire_values);
  std::string name;
  std::vector<std::string_view> wire_values;  // by ordinal
  std::string expected_variants;              // "one of `a`, `b`, `c`"
};

// Errors and pushes, for the codecs below.
namespace detail {
bool fail(Context& ctx, std::string message);
bool type_mismatch(Context& ctx, const Scalar& value, const std::string& expected);
bool container_mismatch(Context& ctx, bool object, const std::string& expected);
bool begin_record(const RecordSpec& spec, void* target, bool object, Context& ctx);
bool enum_scalar(const EnumSpec& spec, void* target, void (*set)(void*, std::size_t), const Scalar& v, Context& ctx);
bool enum_object(const EnumSpec& spec, void* target, void (*set)(void*, std::size_t), Context& ctx);
bool begin_list(void* target, const TypeOps* element, void* (*append)(void*), Context& ctx);
// `insert` answers the slot of a new key, or nullptr when the map holds that key already.
bool begin_map(void* target, const TypeOps* value, void* (*insert)(void*, std::string_view), Context& ctx);
bool string_scalar(std::string& target, const Scalar& v, Context& ctx);
bool bool_scalar(bool& target, const Scalar& v, Context& ctx);
bool signed_scalar(std::int64_t& out, std::int64_t min, std::int64_t max, const char* name, const Scalar& v,
                   Context& ctx);
bool unsigned_scalar(std::uint64_t& out, std::uint64_t max, const char* name, const Scalar& v, Context& ctx);
bool double_scalar(double& out, const char* name, const Scalar& v, Context& ctx);
}  // namespace detail

template <class T, class = void>
struct Codec;  // by type; records and enumerations through their hooks

template <class T>
inline constexpr TypeOps ops_v{&Codec<T>::expected, &Codec<T>::scalar, &Codec<T>::begin_object,
                               &Codec<T>::begin_array};

// The expectation text of a type: expectation<std::string>() == "a string", expectation<std::uint16_t>() == "u16".
template <class T>
std::string expectation() {
  return Codec<T>::expected();
}

// Codecs whose container forms are wrong types.
template <class T>
struct ScalarCodec {
  static bool begin_object(void*, Context& ctx) { return detail::container_mismatch(ctx, true, Codec<T>::expected()); }
  static bool begin_array(void*, Context& ctx) { return detail::container_mismatch(ctx, false, Codec<T>::expected()); }
};

template <>
struct Codec<std::string> : ScalarCodec<std::string> {
  static std::string expected() { return "a string"; }
  static bool scalar(void* t, const Scalar& v, Context& ctx) {
    return detail::string_scalar(*static_cast<std::string*>(t), v, ctx);
  }
};

template <>
struct Codec<bool> : ScalarCodec<bool> {
  static std::string expected() { return "a boolean"; }
  static bool scalar(void* t, const Scalar& v, Context& ctx) { return detail::bool_scalar(*static_cast<bool*>(t), v, ctx); }
};

namespace detail {
template <class I>
constexpr const char* integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  if constexpr (sizeof(I) == 1) return s ? "i8" : "u8";
  else if constexpr (sizeof(I) == 2) return s ? "i16" : "u16";
  else if constexpr (sizeof(I) == 4) return s ? "i32" : "u32";
  else return s ? "i64" : "u64";
}
}  // namespace detail

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>>
    : ScalarCodec<I> {
  static std::string expected() { return detail::integer_name<I>(); }
  static bool scalar(void* t, const Scalar& v, Context& ctx) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t out = 0;
      if (!detail::signed_scalar(out, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                 detail::integer_name<I>(), v, ctx))
        return false;
      *static_cast<I*>(t) = static_cast<I>(out);
    } else {
      std::uint64_t out = 0;
      if (!detail::unsigned_scalar(out, std::numeric_limits<I>::max(), detail::integer_name<I>(), v, ctx))
        return false;
      *static_cast<I*>(t) = static_cast<I>(out);
    }
    return true;
  }
};

template <>
struct Codec<double> : ScalarCodec<double> {
  static std::string expected() { return "f64"; }
  static bool scalar(void* t, const Scalar& v, Context& ctx) {
    return detail::double_scalar(*static_cast<double*>(t), "f64", v, ctx);
  }
};

// null → no value; anything else reads as T.
template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static bool scalar(void* t, const Scalar& v, Context& ctx) {
    auto& opt = *static_cast<std::optional<T>*>(t);
    if (v.kind == Scalar::Kind::null) {
      opt.reset();
      return true;
    }
    return Codec<T>::scalar(&opt.emplace(), v, ctx);
  }
  static bool begin_object(void* t, Context& ctx) {
    return Codec<T>::begin_object(&static_cast<std::optional<T>*>(t)->emplace(), ctx);
  }
  static bool begin_array(void* t, Context& ctx) {
    return Codec<T>::begin_array(&static_cast<std::optional<T>*>(t)->emplace(), ctx);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static bool scalar(void*, const Scalar& v, Context& ctx) { return detail::type_mismatch(ctx, v, expected()); }
  static bool begin_object(void*, Context& ctx) { return detail::container_mismatch(ctx, true, expected()); }
  static bool begin_array(void* t, Context& ctx) {
    static_cast<std::vector<T>*>(t)->clear();
    return detail::begin_list(t, &ops_v<T>, &append, ctx);
  }
  static void* append(void* t) { return &static_cast<std::vector<T>*>(t)->emplace_back(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;
  static std::string expected() { return "a map"; }
  static bool scalar(void*, const Scalar& v, Context& ctx) { return detail::type_mismatch(ctx, v, expected()); }
  static bool begin_object(void* t, Context& ctx) {
    static_cast<Map*>(t)->clear();
    return detail::begin_map(t, &ops_v<T>, &insert, ctx);
  }
  static bool begin_array(void*, Context& ctx) { return detail::container_mismatch(ctx, false, expected()); }
  static void* insert(void* t, std::string_view key) {
    auto [it, fresh] = static_cast<Map*>(t)->try_emplace(std::string(key));
    return fresh ? &it->second : nullptr;
  }
};

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static const EnumSpec& spec() { return json_enum(Type<E>{}); }
  static std::string expected() { return "enum " + spec().name; }
  static void set(void* t, std::size_t ordinal) { *static_cast<E*>(t) = static_cast<E>(ordinal); }
  static bool scalar(void* t, const Scalar& v, Context& ctx) { return detail::enum_scalar(spec(), t, &set, v, ctx); }
  static bool begin_object(void* t, Context& ctx) { return detail::enum_object(spec(), t, &set, ctx); }
  static bool begin_array(void*, Context& ctx) { return detail::container_mismatch(ctx, false, expected()); }
};

template <class R>
struct Codec<R, std::enable_if_t<std::is_class_v<R> && std::is_same_v<decltype(json_record(Type<R>{})), const RecordSpec&>>> {
  static const RecordSpec& spec() { return json_record(Type<R>{}); }
  static std::string expected() { return "struct " + spec().name; }
  static bool scalar(void*, const Scalar& v, Context& ctx) { return detail::type_mismatch(ctx, v, expected()); }
  static bool begin_object(void* t, Context& ctx) { return detail::begin_record(spec(), t, true, ctx); }
  static bool begin_array(void* t, Context& ctx) { return detail::begin_record(spec(), t, false, ctx); }
};

// ---- Field table entries -----------------------------------------------------------------------------

namespace detail {
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using record = C;
  using type = T;
};
template <auto Member>
void* access(void* record) {
  using M = MemberOf<decltype(Member)>;
  return &(static_cast<typename M::record*>(record)->*Member);
}
template <auto Member>
Field make_field(std::string_view key, Presence presence) {
  return Field{key, presence, &ops_v<typename MemberOf<decltype(Member)>::type>, &access<Member>};
}
}  // namespace detail

template <auto Member>
Field required(std::string_view key) {
  return detail::make_field<Member>(key, Presence::required);
}
template <auto Member>
Field optional(std::string_view key) {
  return detail::make_field<Member>(key, Presence::optional);
}
template <auto Member>
Field defaulted(std::string_view key) {
  return detail::make_field<Member>(key, Presence::defaulted);
}

// ---- Entry points ------------------------------------------------------------------------------------

namespace detail {
// Each returns the first error, or nothing when the target was filled.
std::optional<std::string> read_text(std::string_view text, const TypeOps* ops, void* target);
std::optional<std::string> read_value(const nlohmann::json& value, const TypeOps* ops, void* target);
std::optional<std::string> read_value(const nlohmann::ordered_json& value, const TypeOps* ops, void* target);
}  // namespace detail

// Strict reading of one whole text (UTF-8, one value, only JSON white space around it).
template <class T>
std::expected<T, std::string> decode(std::string_view text) {
  T value{};
  if (auto error = detail::read_text(text, &ops_v<T>, &value)) return std::unexpected(std::move(*error));
  return value;
}

template <class J>
concept ParsedJson = std::same_as<J, nlohmann::json> || std::same_as<J, nlohmann::ordered_json>;

// The same rules applied to an already parsed value (its object members in their stored order); the
// texts are those of the text reader. Only nlohmann::json and nlohmann::ordered_json values bind here, so
// decode<T>("...") always reads text.
template <class T, ParsedJson J>
std::expected<T, std::string> decode(const J& value) {
  T out{};
  if (auto error = detail::read_value(value, &ops_v<T>, &out)) return std::unexpected(std::move(*error));
  return out;
}

// ---- Texts from outside as values ----------------------------------------------------------------------

// Reads one JSON text from outside the process (a page message, a request or reply body) into a value that
// nests no deeper than kMaxDepth, so that copying, comparing and writing it stay well within the stack.
// Fails "recursion limit exceeded", or with the parser's syntax error text. When given, `read_so_far`
// receives the value as far as it was read before a failure (an object's members before the failing one).
template <ParsedJson J = nlohmann::json>
std::expected<J, std::string> parse_untrusted(std::string_view text, J* read_so_far = nullptr);

extern template std::expected<nlohmann::json, std::string> parse_untrusted(std::string_view, nlohmann::json*);
extern template std::expected<nlohmann::ordered_json, std::string> parse_untrusted(std::string_view,
                                                                                    nlohmann::ordered_json*);

}  // namespace quilm::base::json
