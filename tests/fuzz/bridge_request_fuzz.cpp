// The headless bridge's request reading: Beast's parser with the bridge's settings, then its own head
// checks and body limit, on the input cut into two reads at a place the first byte chooses. An accepted
// request's head ends its lines with CRLF only, names one Host when it is HTTP/1.1, carries no
// Transfer-Encoding but one "chunked" (and none in HTTP/1.0), and its body stays within the limit; what is
// decided does not depend on the cut.

#include <string>

#include <boost/asio/buffer.hpp>

#include "bridge/request_rules.h"
#include "fuzz_check.h"

namespace {

using quilm::bridge::RequestLimits;
using quilm::bridge::RequestParser;

constexpr RequestLimits kLimits{.max_head = 4096, .max_target = 512, .max_body = 2048};

struct Outcome {
  int refusal = -1;  // -1: more bytes needed; 0: accepted
  std::string body;
  bool operator==(const Outcome&) const = default;
};

// Feeds the input in two reads, cut at `cut`, stopping where the server would.
Outcome read_request(std::string_view input, std::size_t cut) {
  RequestParser parser;
  quilm::bridge::prepare_parser(parser, kLimits);
  std::string held;  // what the connection holds unparsed
  std::size_t offered = 0;
  Outcome out;
  bool head_judged = false;
  // The head as the server hands it on, taken before the body: trailer fields that the parser merges in
  // afterwards never reach a route.
  std::size_t hosts = 0, encodings = 0;
  unsigned version = 0;
  std::string target;
  while (!parser.is_done()) {
    if (offered >= input.size()) return out;
    const std::size_t next = offered < cut ? cut : input.size();
    held.append(input.substr(offered, next - offered));
    offered = next;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(held), ec);
      held.erase(0, used);
      if (ec == boost::beast::http::error::need_more) break;
      if (ec) {
        out.refusal = quilm::bridge::read_refusal(ec, parser, held, kLimits);
        return out;
      }
      if (parser.is_header_done() && !head_judged) {
        head_judged = true;
        for (const auto& field : parser.get()) {
          hosts += field.name() == boost::beast::http::field::host;
          encodings += field.name() == boost::beast::http::field::transfer_encoding;
        }
        version = parser.get().version();
        target = std::string(parser.get().target());
        out.refusal = quilm::bridge::head_refusal(parser.get().base(), kLimits);
        if (out.refusal == 0) out.refusal = quilm::bridge::admit_body(parser, kLimits);
        if (out.refusal != 0) return out;
        out.refusal = -1;
      }
      if (parser.is_done() || held.empty()) break;
    }
  }
  out.refusal = 0;
  out.body = parser.get().body();
  QUILM_FUZZ_CHECK(version != 11 || hosts == 1);
  QUILM_FUZZ_CHECK(version == 11 || encodings == 0);
  QUILM_FUZZ_CHECK(encodings <= 1);
  QUILM_FUZZ_CHECK(out.body.size() <= kLimits.max_body);
  QUILM_FUZZ_CHECK(target.size() <= kLimits.max_target && target.starts_with('/'));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = quilm::fuzz::as_text(data + 1, size - 1);
  const std::size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);
  const Outcome whole = read_request(input, input.size());
  const Outcome split = read_request(input, cut);
  // The parser may find a bad head only once the head's end has come (it then looks for that end from where
  // the last read stopped); until then the server waits, and its head deadline or limit closes the
  // connection. So a read that ends undecided (-1) is a refusal too, only a later one: what is decided does
  // not depend on the cut, and nothing is accepted one way and refused the other.
  if (whole.refusal != -1 && split.refusal != -1) QUILM_FUZZ_CHECK(whole.refusal == split.refusal);
  QUILM_FUZZ_CHECK((whole.refusal == 0) == (split.refusal == 0));
  if (whole.refusal == 0) {
    QUILM_FUZZ_CHECK(whole.body == split.body);
    // Every line of the head ends with CRLF.
    const std::string_view head = input.substr(0, input.find("\r\n\r\n") + 4);
    for (std::size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1))
      QUILM_FUZZ_CHECK(at > 0 && head[at - 1] == '\r');
  }
  return 0;
}
