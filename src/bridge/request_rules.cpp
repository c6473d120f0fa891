/*
 * Decides which requests are served and which status refuses the others, on top of what Beast's
 * parser checks. For each request the parser is prepared first, then the parsed head goes through
 * head_refusal, and admit_body sets the real body limit before the body is read; read_refusal
 * translates a read that failed at either stage. Zero means no refusal to send throughout. The
 * functions keep no state of their own beyond the parser's settings.
 */
#include "bridge/request_rules.h"

#include <algorithm>
#include <limits>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "base/ascii.h"
#include "base/url.h"

namespace quilm::bridge {
namespace {

namespace http = boost::beast::http;

// Covers plain names, percent-encoding, and the colon and brackets of ports and IPv6 literals.
// Spaces, "/", "@" and non-ASCII bytes fail.
bool is_host_char(char c) {
  static constexpr std::string_view kPunctuation = "-._~!$&'()*+,;=:%[]";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kPunctuation.find(c) != std::string_view::npos;
}

// uri-host [ ":" port ], loosely: the characters of a host (a bracketed IPv6 literal included) and a port.
bool is_host_value(std::string_view value) {
  // An empty value passes this and the checks below, so "Host:" with nothing after it counts as
  // valid.
  if (!std::ranges::all_of(value, is_host_char)) return false;
  std::string_view host = value;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // Only what follows the bracket is left, so the colons inside are not taken for a port:
    // "[::1]:8080" leaves ":8080".
    host.remove_prefix(close + 1);
    if (!host.empty() && !host.starts_with(':')) return false;
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view port = host.substr(colon + 1);
  // A second colon outside brackets is refused: a bare "::1" splits at its last colon and still
  // has one before it. An empty port, as in "localhost:", is allowed.
  return (port.empty() || base::is_ascii_digits(port)) && host.substr(0, colon).find(':') == std::string_view::npos;
}

}  // namespace

void prepare_parser(RequestParser& parser, const RequestLimits& limits) {
  // Clamped because the parser takes 32 bits; a larger limit would otherwise wrap to a small one.
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_head, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // Reading the head must stop at its end, so that it can be judged before the body is parsed.
  parser.eager(false);
}

int admit_body(RequestParser& parser, const RequestLimits& limits) {
  const auto length = parser.content_length();
  // A chunked body declares no length and passes here; the limit set below then stops it during
  // the read, which read_refusal also turns into 413. A length equal to the limit is accepted.
  if (length && *length > limits.max_body) return 413;
  parser.body_limit(limits.max_body);
  return 0;
}

int read_refusal(const boost::system::error_code& error, const RequestParser& parser, std::string_view received,
                 const RequestLimits& limits) {
  if (error == http::error::header_limit || error == http::error::buffer_overflow) {
    // A request line that has not ended within the longest target (and room for the method and version).
    // The parser takes the request line out of `received` once it has read it.
    const bool line_ended = !parser.get().target().empty() ||
                            received.substr(0, limits.max_target + 64).find('\n') != std::string_view::npos;
    // With max_target 8192, the first 8256 bytes are searched. No line feed among them and no
    // parsed target means the request line itself is too long, 414; otherwise the fields are, 431.
    return line_ended ? 431 : 414;
  }
  if (error == http::error::body_limit) return 413;
  // The peer went or was cut off (a deadline), in or between requests.
  if (error.category() != http::make_error_code(http::error::bad_method).category() ||
      error == http::error::end_of_stream || error == http::error::partial_message)
    return kPeerGone;
  return 400;
}

int head_refusal(const RequestHead& head, const RequestLimits& limits) {
  const std::string_view target = head.target();
  if (target.size() > limits.max_target) return 414;
  if (!target.starts_with('/')) return 400;

  std::size_t hosts = 0;
  std::size_t encodings = 0;
  bool host_valid = true;
  bool chunked_only = true;
  for (const auto& field : head) {
    if (field.name() == http::field::host) {
      ++hosts;
      host_valid = host_valid && is_host_value(field.value());
    } else if (field.name() == http::field::transfer_encoding) {
      ++encodings;
      chunked_only = chunked_only && base::ascii_iequals(base::trim_spaces_and_tabs(field.value()), "chunked");
    }
  }
  const bool http11 = head.version() == 11;
  // Version 11 is HTTP/1.1. HTTP/1.0 may leave Host out, but two are refused in either version.
  if ((http11 && hosts != 1) || hosts > 1 || !host_valid) return 400;
  // "gzip, chunked" in one field is refused as well, since the whole value must be "chunked".
  if (encodings > 0 && (!http11 || encodings > 1 || !chunked_only)) return 400;
  return 0;
}

HttpHead http_head_of(const RequestHead& head, bool has_body) {
  HttpHead out;
  out.method = std::string(head.method_string());
  const std::string_view target = head.target();
  const auto question = target.find('?');
  // Split before decoding, so an encoded question mark stays in the path: "/a%3Fb?x=1" gives path
  // "/a?b" and query "x=1". Without a "?", substr takes the whole target.
  out.path = base::percent_decode(target.substr(0, question));
  if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
  for (const auto& field : head) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.has_body = has_body;
  return out;
}

}  // namespace quilm::bridge
