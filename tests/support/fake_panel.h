#pragma once
// A loopback fake of the web panel: a cpp-httplib server on 127.0.0.1 (plain http, or HTTPS with a
// certificate of the test CA) answering each method and raw path with scripted replies and recording
// every request as it arrived.
//
//   testing::FakePanel panel;                                   // http://127.0.0.1:PORT
//   panel.reply("POST", "/api/launcher/auth", testing::PanelReply::json(200, R"({"id":1,"username":"a"})"));
//   testing::ScopedEnv env("VELMORACP_URL", panel.url());
//   ... run the command ...
//   auto seen = panel.requests();   // method, raw path and query, headers, body
//
//   auto secure = testing::FakePanel::https();                 // https://panel.example.test:PORT
//
// Unscripted requests get 404 with an empty body. Every answer carries "Connection: close", so the fake
// stops at once when it goes. Stalled replies end when the fake is destroyed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilm::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct PanelReply {
  enum class Kind {
    answer,      // status, headers and body
    stall,       // no answer until the fake stops
    stall_body,  // the status and headers, then a body that never ends
    endless,     // the status and headers, then `body` again and again as a chunked body, without end
    sized,       // the status and headers, then `length` bytes of `body` repeated, with that Content-Length
    close,       // the connection is closed with nothing sent
  };
  Kind kind = Kind::answer;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;
  std::uint64_t length = 0;  // of a sized body

  static PanelReply json(int status, std::string body);
  static PanelReply text(int status, std::string body, std::string content_type = "text/plain");
  // A redirect to `location` (no body).
  static PanelReply redirect(int status, std::string location);
  static PanelReply stall();
  // `body` is sent as the first piece of a chunked body that then stalls.
  static PanelReply stall_body(int status = 200, std::string body = {});
  // Bodies made as they are sent, never held whole: for peers that send more than anyone should read.
  static PanelReply endless(int status, std::string piece);
  static PanelReply sized(int status, std::string piece, std::uint64_t length);
  static PanelReply close();
};

struct PanelRequestRecord {
  std::string method;
  std::string path;                  // the request target before "?", as sent (not decoded)
  std::optional<std::string> query;  // after "?", as sent; none without "?"
  HeaderList headers;                // as received (names as sent)
  std::string body;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // Path and query as sent.
  std::string target() const;
};

class FakePanel {
 public:
  // Plain http on 127.0.0.1.
  FakePanel();
  // HTTPS with a test-CA certificate for `host`: the HTTP layer is made to trust the test CA and to
  // route `host` (any port) here; url() then names `host`.
  static std::unique_ptr<FakePanel> https(std::string host = "panel.example.test");
  ~FakePanel();
  FakePanel(const FakePanel&) = delete;
  FakePanel& operator=(const FakePanel&) = delete;

  // The reply to `method` and the raw `path` (without query), from now on.
  void reply(std::string method, std::string path, PanelReply reply);
  // Replies in turn, the last one repeated.
  void script(std::string method, std::string path, std::vector<PanelReply> replies);

  // "http://127.0.0.1:PORT" or "https://HOST:PORT", followed by `path`.
  std::string url(std::string_view path = "") const;
  std::uint16_t port() const;
  // Requests to `host` (any port) from the HTTP layer reach this fake too; undone when it goes.
  void route(const std::string& host);

  std::vector<PanelRequestRecord> requests() const;
  // Number of requests with that method and raw path.
  std::size_t count(std::string_view method, std::string_view path) const;
  void clear_requests();

 private:
  struct Impl;
  explicit FakePanel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quilm::testing
