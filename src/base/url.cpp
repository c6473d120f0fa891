/*
 * Parses, resolves and writes URLs in the manner of the WHATWG URL Standard, with helpers for
 * percent-encoding and form bodies. UrlParser::run decodes the input to code points and walks them
 * through a state machine that fills a Url, taking missing parts from an optional base. Hosts go
 * through host_parse, which picks IPv6, opaque, IPv4 or domain handling and returns normalised
 * text. Components are stored already encoded, so href and the other getters mostly join them. A
 * failed parse gives an empty optional and no partial Url.
 */
#include "base/url.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <idn2.h>

#include "base/ascii.h"
#include "base/lower_case.h"

namespace quilm::base {
namespace {

constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// Expects a hex digit, which callers test for with is_ascii_hex; another character gives a
// meaningless number. 'F' becomes 'f' - 'a' + 10 = 15.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a' + 10);
}

// UTF-8 to code points; invalid sequences become U+FFFD.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    // The smallest code point that needs this many bytes; a lower result is an overlong form, such
    // as C0 80 for NUL, and is replaced below.
    char32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    int got = 1;
    // Stops at the first byte that is not a continuation byte, so a cut sequence loses just its
    // own bytes: E2 82 41 gives U+FFFD and then 'A'.
    while (got < len && i + got < s.size() && (static_cast<unsigned char>(s[i + got]) & 0xC0) == 0x80) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + got]) & 0x3F);
      ++got;
    }
    if (got < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      i += got;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Makes no range check of its own and relies on decode_utf8 having replaced surrogates and values
// above U+10FFFF. U+00E9 takes the two-byte branch and becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// Names the part of a URL a character is written to, since the parts differ in what they must
// encode. The sets are not a plain ladder: fragment encodes a backtick that query leaves alone,
// while query encodes '#'.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  if (set == EncodeSet::c0) return false;
  if (set == EncodeSet::fragment) return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
  bool query = b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
  if (set == EncodeSet::query) return query;
  if (set == EncodeSet::special_query) return query || b == '\'';
  bool path = query || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
  if (set == EncodeSet::path) return path;
  // In credentials the delimiters of the authority are encoded too, or a ':' or '@' in them would
  // be read as structure when the URL is parsed again. The range '[' to ']' includes the
  // backslash.
  return path || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= ']') || b == '|';
}

// Works on the UTF-8 bytes, so U+00E9 gives %C3%A9. '%' is in none of the sets, so escapes already
// in the input stay as they are and are not encoded twice.
void percent_encode(std::string& out, char32_t cp, EncodeSet set) {
  std::string bytes;
  append_utf8(bytes, cp);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (in_set(b, set)) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
}


bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_forbidden_host(char32_t c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied to the ASCII form of the domain, after percent-decoding, so "%2F" in a host has become
// '/' and is refused; a '%' left over is refused too.
bool is_forbidden_domain(char32_t c) { return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// The letter must be a whole segment: "C:/x" and "C|?q" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
// Encoded spellings count as well, so "%2e%2E" climbs a level just like "..".
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// IPv4 number: decimal, 0x hex or 0 octal; none on failure. Saturates far above 2^32.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // The cap keeps a long digit string from wrapping round to a small number that looks valid;
    // 2^40 is above the limits parse_ipv4 compares with.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts. A last label such as "09" counts through the digit test although it is not valid octal,
// which makes host_parse refuse the host rather than take it for a domain.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes that the earlier ones leave. With two numbers the limit is
  // 2^24, so "1.2" passes and gives (1 << 24) + 2, written as 1.0.0.2.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 255) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
         std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

// Reads the text between the brackets into eight 16-bit pieces, then writes the canonical form
// with brackets. piece is the next slot to fill; compress remembers the slot after "::", or is -1
// without one.
std::optional<std::string> parse_ipv6(std::u32string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex are really the first decimal number, so the position goes back
      // to read them again. The dotted part fills two pieces, hence the limit of 6.
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          int number = static_cast<int>(at(p) - '0');
          if (v4 == -1) {
            v4 = number;
          } else if (v4 == 0) {
            // A further digit after a zero means a leading zero, as in "01", which is refused here
            // although parse_ipv4 would read it as octal.
            return std::nullopt;
          } else {
            v4 = v4 * 10 + number;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 192 and then 168 give 192 * 256 + 168 = 0xC0A8, and
        // piece moves on after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, so that zeros fill the gap. For "1::2" piece is
    // 3 and compress is 2, so one swap takes the 2 from slot 2 to slot 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // A run must be strictly longer to win, so the first of equal runs is kept, and the starting
    // length of 1 leaves a lone zero piece written as 0.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // Inside the address the piece before has already written one colon, so one more makes "::";
      // at the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[i]);
    out += buf;
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // An ASCII domain is only lower-cased; IDNA applies to the others.
  if (ascii) {
    std::string out = base::ascii_lower(domain);
    if (out.empty()) return std::nullopt;
    return out;
  }
  char* output = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                          reinterpret_cast<std::uint8_t**>(&output), IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || output == nullptr) {
    if (output) idn2_free(output);
    return std::nullopt;
  }
  std::string out = base::ascii_lower(output);
  idn2_free(output);
  if (out.empty()) return std::nullopt;
  return out;
}

// The text is ready to be written into a URL; the kind goes with it because the text alone does
// not tell an opaque host from a domain.
struct ParsedHost {
  std::string text;
  HostKind kind;
};

// A leading bracket means IPv6 under any scheme. After that, opaque hosts are just checked and
// encoded, while the others are decoded, mapped to ASCII and tested for IPv4.
std::optional<ParsedHost> host_parse(std::u32string_view input, bool opaque) {
  if (!input.empty() && input[0] == '[') {
    if (input.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return ParsedHost{*v6, HostKind::ipv6};
  }
  if (opaque) {
    std::string out;
    for (char32_t c : input) {
      if (is_forbidden_host(c)) return std::nullopt;
      percent_encode(out, c, EncodeSet::c0);
    }
    return ParsedHost{out, out.empty() ? HostKind::empty : HostKind::opaque};
  }
  // Percent-decoding can yield bytes that are not UTF-8; the second decode and encode turn them
  // into U+FFFD before the domain is mapped to ASCII.
  std::string domain = encode_utf8(decode_utf8(percent_decode(encode_utf8(input))));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii) {
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return ParsedHost{*v4, HostKind::ipv4};
  }
  return ParsedHost{*ascii, HostKind::domain};
}

}  // namespace

class UrlParser {
 public:
  static std::optional<Url> run(std::string_view raw, const Url* base);
};

// Each state looks at one character c, then the loop moves on. A state that leaves the character
// to its successor steps p back, so that it is seen again. The end of input arrives as kEof, and
// the loop stops once a state has handled it without stepping back. base may be null; the states
// that use it unchecked are reached just when there is one.
std::optional<Url> UrlParser::run(std::string_view raw, const Url* base) {
  // Strip leading and trailing C0 controls and spaces, then every tab and newline.
  std::u32string all = decode_utf8(raw);
  std::size_t begin = 0, end = all.size();
  while (begin < end && all[begin] <= 0x20) ++begin;
  while (end > begin && all[end - 1] <= 0x20) --end;
  std::u32string input;
  for (std::size_t i = begin; i < end; ++i) {
    if (all[i] != '\t' && all[i] != '\n' && all[i] != '\r') input.push_back(all[i]);
  }

  enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host, port,
    file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
  };

  Url url;
  State state = State::scheme_start;
  std::u32string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  auto special = [&] { return is_special_scheme(url.scheme_); };
  // Drops the last segment for ".." and for relative references, but keeps a drive letter that
  // stands alone: the path "/C:/.." of a file URL becomes "/C:/" and not "/".
  auto shorten = [&] {
    if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_windows_drive_letter(url.path_[0])) return;
    if (!url.path_.empty()) url.path_.pop_back();
  };
  auto set_host = [&](const ParsedHost& h) {
    url.host_ = h.text;
    url.host_kind_ = h.kind;
  };
  auto remaining_starts = [&](std::size_t p, char32_t c) { return p + 1 < input.size() && input[p + 1] == c; };
  // The base's credentials, host and port.
  auto copy_authority = [&] {
    url.username_ = base->username_;
    url.password_ = base->password_;
    url.host_ = base->host_;
    url.host_kind_ = base->host_kind_;
    url.port_ = base->port_;
  };

  // Signed, because a restart sets it to -1 and the loop's increment then brings it to 0.
  std::ptrdiff_t p = 0;
  for (;; ++p) {
    char32_t c = p < static_cast<std::ptrdiff_t>(input.size()) ? input[p] : kEof;
    auto up = static_cast<std::size_t>(p);
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;
      case State::scheme:
        if (c != kEof && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme_ = encode_utf8(buffer);
          buffer.clear();
          if (url.scheme_ == "file") {
            state = State::file;
          } else if (special() && base && base->scheme_ == url.scheme_) {
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (remaining_starts(up, '/')) {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path_ = true;
            // An opaque path is one string, kept in path_[0] and not split at slashes, as in
            // "data:a/b".
            url.path_ = {""};
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // What looked like a scheme has no colon after it, as in "docs/a", so the input is read
          // again from the start as a relative reference.
          p = -1;
        }
        break;
      case State::no_scheme:
        // Relative text needs a base, and a base with an opaque path can take nothing but a new
        // fragment.
        if (!base || (base->opaque_path_ && c != '#')) return std::nullopt;
        if (base->opaque_path_ && c == '#') {
          url.scheme_ = base->scheme_;
          url.opaque_path_ = true;
          url.path_ = base->path_;
          url.query_ = base->query_;
          url.fragment_ = "";
          state = State::fragment;
        } else if (base->scheme_ != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;
      case State::special_relative_or_authority:
        if (c == '/' && remaining_starts(up, '/')) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;
      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::relative:
        url.scheme_ = base->scheme_;
        if (c == '/') {
          state = State::relative_slash;
        } else if (special() && c == '\\') {
          state = State::relative_slash;
        } else {
          copy_authority();
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::fragment;
          } else if (c != kEof) {
            // A new path replaces the base's last segment and drops its query: "c" against
            // "/a/b?q" gives "/a/c". An empty reference does not come here and keeps both.
            url.query_.reset();
            shorten();
            state = State::path;
            --p;
          }
        }
        break;
      // A second slash begins an authority, so just the scheme is kept from the base. With one
      // slash the base's credentials, host and port stay and the path starts afresh.
      case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority();
          state = State::path;
          --p;
        }
        break;
      case State::special_authority_slashes:
        if (c == '/' && remaining_starts(up, '/')) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;
      case State::authority:
        if (c == '@') {
          // The earlier '@' turns out to belong to the credentials, so it is put back in encoded
          // form: "a@b@h" gives the user name "a%40b" and the host "h".
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password_ : url.username_, b, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // Goes back to just before the buffered text, so that after the loop's increment the
          // host state reads it again from its first character. The buffer holds the raw
          // characters since the last '@', one for each position, so its size is the right
          // distance.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(c);
        }
        break;
      case State::host:
        // Inside brackets a colon belongs to an IPv6 address and does not start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto h = host_parse(buffer, !special());
          if (!h) return std::nullopt;
          set_host(*h);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return std::nullopt;
          auto h = host_parse(buffer, !special());
          if (!h) return std::nullopt;
          set_host(*h);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;
      case State::port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint64_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              // Checked after each digit, so a long run of digits fails before port can overflow.
              if (port > 65535) return std::nullopt;
            }
            auto def = default_port(url.scheme_);
            if (def && *def == port) {
              // The default port is dropped, so an https URL has the same text with ":443" as
              // without it. An empty port, as in "h:/", is accepted and sets none.
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::file:
        url.scheme_ = "file";
        url.host_.clear();
        // A file URL has an empty host rather than none, so href still writes the two slashes.
        url.host_kind_ = HostKind::empty;
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.host_kind_ = base->host_kind_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::fragment;
          } else if (c != kEof) {
            url.query_.reset();
            if (!starts_with_windows_drive_letter(std::u32string_view(input).substr(up))) {
              shorten();
            } else {
              url.path_.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme_ == "file") {
            url.host_ = base->host_;
            url.host_kind_ = base->host_kind_;
            if (!starts_with_windows_drive_letter(std::u32string_view(input).substr(up)) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base->path_[0])) {
              // A path from the root stays on the base's drive: "/x" against a file base with path
              // "/C:/a" gives "/C:/x".
              url.path_.push_back(base->path_[0]);
            }
          }
          state = State::path;
          --p;
        }
        break;
      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::path;  // the buffer goes on into the path
          } else if (buffer.empty()) {
            url.host_.clear();
            url.host_kind_ = HostKind::empty;
            state = State::path_start;
          } else {
            auto h = host_parse(buffer, !special());
            if (!h) return std::nullopt;
            // For files the local machine is the same as no host, so both spellings end up with an
            // empty one.
            if (h->text == "localhost") {
              h->text.clear();
              h->kind = HostKind::empty;
            }
            set_host(*h);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case State::path_start:
        if (special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_ = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;
      case State::path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          bool slash = c == '/' || (special() && c == '\\');
          std::string segment = encode_utf8(buffer);
          if (is_double_dot(segment)) {
            shorten();
            // A dot segment at the end still names a directory: "/a/b/.." gives "/a/", and the
            // empty last segment makes that final slash.
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(segment) && !slash) {
            url.path_.emplace_back();
          } else if (!is_single_dot(segment)) {
            // "C|" at the start of a file path becomes "C:", the form that shorten and the checks
            // on a base look for.
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) segment[1] = ':';
            url.path_.push_back(std::move(segment));
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = "";
            state = State::query;
          }
          if (c == '#') {
            url.fragment_ = "";
            state = State::fragment;
          }
        } else {
          // The buffer holds the segment already percent-encoded, as code points of ASCII.
          std::string enc;
          percent_encode(enc, c, EncodeSet::path);
          for (char e : enc) buffer.push_back(static_cast<unsigned char>(e));
        }
        break;
      case State::opaque_path:
        if (c == '?') {
          url.query_ = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = State::fragment;
        } else if (c == ' ') {
          char32_t next = up + 1 < input.size() ? input[up + 1] : kEof;
          // A space right before the query or fragment is encoded, because it would end the path
          // and be stripped on parsing if the part after it were taken away. Other spaces stay as
          // they are.
          url.path_[0] += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          percent_encode(url.path_[0], c, EncodeSet::c0);
        }
        break;
      case State::query:
        if (c == '#' || c == kEof) {
          // In special URLs the single quote is encoded as well. The query was set to empty on
          // entering this state, so a bare "?" stays distinct from no query.
          auto set = special() ? EncodeSet::special_query : EncodeSet::query;
          for (char32_t b : buffer) percent_encode(*url.query_, b, set);
          buffer.clear();
          if (c == '#') {
            url.fragment_ = "";
            state = State::fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case State::fragment:
        if (c != kEof) percent_encode(*url.fragment_, c, EncodeSet::fragment);
        break;
    }
    if (p >= static_cast<std::ptrdiff_t>(input.size())) break;
  }
  return url;
}

std::optional<Url> Url::parse(std::string_view input, const Url* base) { return UrlParser::run(input, base); }

// A base that cannot be parsed fails the call even when the input is absolute.
std::optional<Url> Url::parse(std::string_view input, std::string_view base) {
  auto b = UrlParser::run(base, nullptr);
  if (!b) return std::nullopt;
  return UrlParser::run(input, &*b);
}

// A slash goes before each segment, so an empty list gives "" and a single empty segment gives
// "/".
std::string Url::pathname() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href_without_fragment() const {
  std::string out = scheme_ + ":";
  if (host_kind_ != HostKind::none) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without a host, a path such as "//a" would be read back as an authority. The "/." in front
    // prevents that and vanishes as a dot segment on parsing.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::host() const {
  if (host_kind_ == HostKind::none) return {};
  if (!port_) return host_;
  return host_ + ":" + std::to_string(*port_);
}

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

// A query that is present but empty gives "" here, while href keeps its '?'.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The flag is turned round because host_parse asks whether the host is opaque. An empty input
// fails as a special host and gives an empty text as an opaque one.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  auto h = host_parse(decode_utf8(input), !special);
  if (!h) return std::nullopt;
  return h->text;
}

namespace {

void append_percent_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

// A literal '+' becomes %2B, because '+' stands for a space in this encoding. '~' is encoded here
// but kept by percent_encode_component.
void append_form_component(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    const bool kept = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' ||
                      b == '-' || b == '.' || b == '_';
    if (kept) {
      out.push_back(ch);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      append_percent_byte(out, b);
    }
  }
}

}  // namespace

// Encodes '/', '?' and '&', so the value stays one component, and '%' as well: text that is
// already encoded gets encoded again, "%20" giving "%2520".
std::string percent_encode_component(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    const bool kept = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_' || b == '~';
    if (kept) {
      out.push_back(ch);
    } else {
      append_percent_byte(out, b);
    }
  }
  return out;
}

std::optional<std::string> url_path_segment(std::string_view value) {
  // Encoding leaves dots alone, so "." and ".." would still act as dot segments, and an empty
  // value would add an empty one. "%2e" needs no refusal: it becomes "%252e", which is no dot
  // segment.
  if (value.empty() || value == "." || value == "..") return std::nullopt;
  return percent_encode_component(value);
}

std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // A pair writes at least its '=', so a non-empty out means one has gone before, even if its
    // name and value were empty.
    if (!out.empty()) out.push_back('&');
    append_form_component(out, name);
    out.push_back('=');
    append_form_component(out, value);
  }
  return out;
}

// Works on bytes and may return some that are not UTF-8. A '%' without two hex digits after it, as
// in "100%", is copied as it stands, and '+' is not turned into a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() &&
        is_ascii_hex(static_cast<unsigned char>(s[i + 1])) && is_ascii_hex(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(s[i + 2]))));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace quilm::base
