#pragma once
// Compact JSON text written in the caller's order: keys as listed, nulls kept, no white space.
//
//   json::Writer w;
//   w.begin_object()
//       .field("id", cfg.id)
//       .field("banner", cfg.banner)          // std::optional: null when empty
//       .field("cpu", 12.1f)                  // 32-bit floats in their own shortest form: 12.1
//       .key("tags").value(cfg.tags)          // vectors become arrays
//       .key("modpack").raw(modpack_text)     // an already serialised value
//       .end_object();
//   return core::Json{w.take()};
//
// Floats: a float is written in the shortest form that reads back as that float (12.1f → 12.1), a double
// in the shortest form of a double; whole numbers keep ".0" (5.0); NaN and infinities are written as null.
// Strings are escaped as JSON requires (control characters as \u00xx); bytes that are not valid UTF-8 are
// replaced by U+FFFD, so the output is always valid JSON.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quilm::base::json {

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view key);

  Writer& null();
  Writer& value(std::nullptr_t) { return null(); }
  Writer& value(bool v);
  Writer& value(std::string_view v);
  Writer& value(const char* v) { return value(std::string_view(v)); }
  Writer& value(const std::string& v) { return value(std::string_view(v)); }
  Writer& value(float v);
  Writer& value(double v);
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Writer& value(I v) {
    if constexpr (std::is_signed_v<I>) return signed_integer(static_cast<std::int64_t>(v));
    else return unsigned_integer(static_cast<std::uint64_t>(v));
  }
  template <class T>
  Writer& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }
  template <class T>
  Writer& value(const std::vector<T>& v) {
    begin_array();
    for (const auto& e : v) value(e);
    return end_array();
  }
  // A parsed value, written compactly with its keys in stored order.
  Writer& value(const nlohmann::json& v);
  Writer& value(const nlohmann::ordered_json& v);
  // One already serialised JSON value, copied as it is.
  Writer& raw(std::string_view json_text);

  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  // Nested containers through a callable: w.object([&] { w.field("a", 1); });
  template <class F>
  Writer& object(F&& body) {
    begin_object();
    body();
    return end_object();
  }
  template <class F>
  Writer& array(F&& body) {
    begin_array();
    body();
    return end_array();
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  Writer& signed_integer(std::int64_t v);
  Writer& unsigned_integer(std::uint64_t v);
  void before_value();

  std::string out_;
  std::vector<bool> has_items_;  // per open container: whether a comma is due
  bool after_key_ = false;
};

// A JSON string literal of the text (with the quotes).
std::string quote(std::string_view text);
// The same, appended to `out`.
void append_quoted(std::string& out, std::string_view text);

// Shortest forms of numbers as the writer writes them ("12.1", "5.0", "null" for NaN).
std::string format_float(float v);
std::string format_double(double v);

// Compact text of a parsed value; invalid UTF-8 in its strings is replaced, never thrown.
std::string to_text(const nlohmann::ordered_json& v);
std::string to_text(const nlohmann::json& v);

// The one JSON value of `text` (white space around it allowed) written compactly, its object members
// in the order they came; none when the text is not one JSON value or nests deeper than the reader allows.
std::optional<std::string> compact_json(std::string_view text);

// For values built with nlohmann::ordered_json: the double that prints as the float's shortest form,
// so that 12.1f is stored as 12.1 (not 12.100000381469727). NaN and infinities stay as they are (null).
double f32_as_double(float v);

// An optional as a JSON value: null when empty.
template <class T>
nlohmann::ordered_json nullable(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace quilm::base::json
