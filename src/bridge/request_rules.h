#pragma once
// What the bridge's server accepts as a request, beside Beast's parser: the parser's settings, and the
// checks on a parsed head where HTTP/1.1 asks a server to refuse what the parser lets through.

#include <cstddef>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include "bridge/http_server.h"

namespace quilm::bridge {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using RequestHead = boost::beast::http::request_header<>;

struct RequestLimits {
  std::size_t max_head = 0;
  std::size_t max_target = 0;
  std::size_t max_body = 0;
};

// Refusals the server answers by itself; kPeerGone: nothing to answer, the connection just ends.
inline constexpr int kPeerGone = 0;

// A parser for the next request: the head limit set, the body left unlimited until its head is admitted
// (`admit_body`), so that a request without the token is refused 401 whatever length it declares.
void prepare_parser(RequestParser& parser, const RequestLimits& limits);

// 413 when the declared length is over the body limit; else 0, and the limit applies from here on.
int admit_body(RequestParser& parser, const RequestLimits& limits);

// The refusal for a failed read of a head or body by `parser`. `received` is what the connection holds
// unparsed (it tells a target too long for the head limit, 414, from a head too large, 431).
int read_refusal(const boost::system::error_code& error, const RequestParser& parser, std::string_view received,
                 const RequestLimits& limits);

// 400 or 414 for a head the server must not serve, else 0: a request target other than a path or
// longer than the limit; an HTTP/1.1 request without exactly one Host, a Host that is no host and port;
// a Transfer-Encoding other than one "chunked", or any in an HTTP/1.0 request (its framing is faulty).
// Beast already refuses bare line feeds, malformed chunk sizes, extensions and trailers, control
// characters, conflicting lengths and a length beside chunked.
int head_refusal(const RequestHead& head, const RequestLimits& limits);

// The head as the handlers see it.
HttpHead http_head_of(const RequestHead& head, bool has_body);

}  // namespace quilm::bridge
