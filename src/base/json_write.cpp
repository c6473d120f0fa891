/*
 * Builds compact JSON by appending to one string while a stack holds one flag per open container.
 * Each value, key or opening bracket goes through before_value, which alone decides whether a
 * comma is due. Strings are escaped by append_quoted, floating-point numbers are formatted by
 * shortest, and parsed values are dumped by to_text and spliced in through raw. Nesting is not
 * checked, so callers must pair each begin with its end and follow each key with one value.
 */
#include "base/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/json_decode.h"

namespace quilm::base::json {

namespace {

template <class F>
std::string shortest(F v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, r.ptr);
  // to_chars gives "5" for 5.0, which becomes "5.0"; "1e+20" already has an exponent and stays as
  // it is, because a ".0" after it would not be valid JSON.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte leads begin at 0xC2; a
  // stray continuation byte gets 0 as well.
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3;
  else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4;
  else return 0;
  // A sequence cut off by the end of the text counts as invalid, which also keeps the reads below
  // within bounds.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
  if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
  if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
  if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
  return len;
}

// Bytes that stand for themselves in a JSON string.
bool plain_byte(unsigned char u) { return u >= 0x20 && u < 0x80 && u != '"' && u != '\\'; }

// The end of the run of plain bytes that starts at `i`, eight bytes at a time where it can.
std::size_t plain_run_end(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // A high bit in each byte of `x` that is zero (the classic test; exact once no byte has its high bit set).
  auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    // Flags non-ASCII bytes, bytes below 0x20, quotes and backslashes. A borrow can also flag the
    // byte above a real match, which is harmless because any nonzero result merely hands the word
    // to the byte loop, and that finds the exact position.
    const std::uint64_t special = (word & kHighs) | ((word - 0x20 * kOnes) & ~word & kHighs) |
                                  zero_bytes(word ^ ('"' * kOnes)) | zero_bytes(word ^ ('\\' * kOnes));
    if (special != 0) break;
    i += 8;
  }
  while (i < s.size() && plain_byte(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // A run of plain bytes goes in at once.
    const std::size_t run = plain_run_end(s, i);
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const std::size_t len = utf8_length(s, i);
      if (len == 0) {
        // Only one byte is consumed, so a truncated pair E2 82 yields two replacement characters
        // and a valid character right after a bad byte is still kept.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
    }
    ++i;
  }
  out += '"';
}

// For {"a":1,"b":2}, key "a" finds the flag false and sets it, the value 1 only clears after_key_,
// and key "b" finds the flag true and writes the comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  // Pushed after before_value, so that the comma is settled in the parent before the new container
  // starts with its own empty state.
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  out_ += '}';
  // The parent's flag was already set when this container opened, so dropping the top entry is
  // enough. The stack must not be empty here.
  has_items_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  has_items_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view key) {
  before_value();
  append_quoted(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::value(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::value(std::string_view v) {
  before_value();
  append_quoted(out_, v);
  return *this;
}

Writer& Writer::value(float v) {
  before_value();
  out_ += shortest(v);
  return *this;
}

Writer& Writer::value(double v) {
  before_value();
  out_ += shortest(v);
  return *this;
}

Writer& Writer::signed_integer(std::int64_t v) {
  before_value();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::value(const nlohmann::json& v) { return raw(to_text(v)); }
Writer& Writer::value(const nlohmann::ordered_json& v) { return raw(to_text(v)); }

// The text is not examined: it must be exactly one complete JSON value, or the whole output
// becomes invalid.
Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string format_float(float v) { return shortest(v); }
std::string format_double(double v) { return shortest(v); }

std::string to_text(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_text(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> compact_json(std::string_view text) {
  const auto value = parse_untrusted<nlohmann::ordered_json>(text);
  if (!value) return std::nullopt;
  return to_text(*value);
}

// Prints the float's shortest digits and reads them back as a double; a plain cast would keep the
// float's rounding error and show it as extra digits.
double f32_as_double(float v) {
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  double out = 0;
  std::from_chars(buf, r.ptr, out);
  return out;
}

}  // namespace quilm::base::json
