#pragma once
// URL parsing and serialisation after the WHATWG URL Standard (UTF-8 input, UTF-8 query encoding).
// Domain hosts go through IDNA (libidn2) to their ASCII form; IPv4 and IPv6 hosts are normalised.
// Host allowlists compare `hostname()` of a parsed URL, never a prefix of the text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilm::base {

enum class HostKind {
  none,    // no host at all (e.g. "mailto:x")
  empty,   // the empty host (e.g. "file:///x")
  domain,  // an ASCII domain name after IDNA, lower case
  ipv4,    // serialised as dotted decimal
  ipv6,    // serialised in brackets, compressed
  opaque,  // the host of a non-special URL, percent-encoded
};

class Url {
 public:
  // None when the input is no valid URL (relative input needs `base`).
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
  static std::optional<Url> parse(std::string_view input, std::string_view base);

  // The serialisation ("href").
  std::string href() const;

  // Components as the URL Standard's API names them: "https:", "user", "pw", "host:8080",
  // "host", "8080", "/a/b", "?q" (empty when no query or empty query), "#f" (same).
  std::string protocol() const { return scheme_ + ":"; }
  const std::string& scheme() const { return scheme_; }  // without ":", lower case
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;  // hostname plus ":port" when a port is set
  const std::string& hostname() const { return host_; }  // serialised host; empty when none
  std::string port() const;  // the port as text; empty when none (or the scheme's default)
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;

  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::none; }
  std::optional<std::uint16_t> port_number() const { return port_; }
  // The explicit port, else the special scheme's default (http 80, https 443, ws 80, wss 443).
  std::optional<std::uint16_t> port_or_default() const;
  const std::optional<std::string>& query() const { return query_; }        // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"
  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_; }

  // The serialisation without the fragment (what goes on the wire).
  std::string href_without_fragment() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  HostKind host_kind_ = HostKind::none;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // one element holding the whole path when opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Default port of a special scheme, none for other schemes (and for "file").
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The host parser on its own: the serialised host of `input` for a special scheme
// (`special` true) or an opaque host; none on failure.
std::optional<std::string> parse_host(std::string_view input, bool special = true);

// `value` as one URL path segment or one query value: every byte but an ASCII letter, a digit and
// - . _ ~ becomes "%" and two upper-case hex digits ("a&b#c/d" -> "a%26b%23c%2Fd"). Every value a
// lookup takes from a catalogue or a reply goes into its URL through this.
std::string percent_encode_component(std::string_view value);

// "%" and two hex digits as the byte they name; every other byte, a lone "%" included, as it is.
std::string percent_decode(std::string_view s);

// `value` encoded as above for a path segment; none for "", "." and "..", which no encoding keeps a
// segment of its own (a URL parser reads "%2e%2e" as ".." too).
std::optional<std::string> url_path_segment(std::string_view value);

// The application/x-www-form-urlencoded serialisation of name-value pairs, "name=value" joined by "&":
// each byte of a name or value stays when it is an ASCII letter, a digit or one of * - . _, a space
// becomes "+", every other byte "%" and two upper-case hex digits.
std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace quilm::base
