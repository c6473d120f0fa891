/*
 * Drives the HTTP client against loopback servers and compares statuses, bodies, headers and
 * failure texts. The fixture owns one HTTPS server with common routes; a test adds its own, starts
 * the server and then builds its URLs, which carry the port. Tests of a whole exchange go through
 * run(); those that care about pieces, or about the point where a failure appears, use block_on
 * and read the response themselves. The limits on streamed downloads are tested with shortened
 * times, and the slow one also at its real length.
 */
#include "base/http.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/http_exchange.h"
#include "support/https_server.h"

namespace quilm::base::http {
namespace {

using namespace std::chrono_literals;
using quilm::testing::block_on;
using quilm::testing::HttpsServer;

Client make_client(ClientOptions options = {}) {
  auto client = Client::build(std::move(options));
  EXPECT_TRUE(client.has_value());
  return *client;
}

using Outcome = quilm::testing::HttpOutcome;

// Reads a streamed download piece by piece, pausing after the first: "{status} {n} bytes", or the failure.
std::string read_streamed(const Client& client, std::string url, StreamLimits limits,
                          std::chrono::milliseconds reader_pause) {
  // The lambda is called on the spot and its captures live in the closure object, which lasts
  // until block_on returns. Keeping the closure out of that expression's reach, for instance by
  // returning the awaitable, would leave the coroutine with dangling references.
  return block_on([&]() -> boost::asio::awaitable<std::string> {
    auto request = client.get(std::move(url));
    request.streamed(limits);
    auto response = co_await request.send();
    // A failure before the head gives its text alone, one in the body is prefixed with the status.
    // That is how the expected texts for /silent and /stall differ.
    if (!response) co_return response.error().text();
    std::size_t received = 0;
    for (;;) {
      // chunk() has three results: an error, an empty optional at the end of the body, or a piece.
      auto piece = co_await response->chunk();
      if (!piece) co_return fmt::format("{} {}", response->status(), piece.error().text());
      if (!*piece) break;
      // This blocks the thread, so no further piece is taken in the meantime and a large body has
      // to wait for its reader.
      if (received == 0) std::this_thread::sleep_for(reader_pause);
      received += (*piece)->size();
    }
    co_return fmt::format("{} {} bytes", response->status(), received);
  }());
}

// The cap is the figure named in the "too large" failure that ByteCaps expects; as_text gives the
// body converted to UTF-8, as DecodesCharsets needs.
Outcome run(const RequestBuilder& request, std::optional<std::uint64_t> cap = std::nullopt, bool as_text = false) {
  return quilm::testing::exchange(request, cap, as_text);
}

// Holds the routes that several tests share. The server is not started here, so a test can still
// add routes first. Handlers that hold a reply back wait for the server's stop, 10 s at most, so
// they don't keep a finished test waiting.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpsServer::trust();
    // Sends back what it received as X-Seen headers, so a test reads its own request from the
    // response. A missing User-Agent is reported as "(none)" to tell it from an empty one.
    server_.server().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen-Authorization", req.get_header_value("Authorization"));
      res.set_header("X-Seen-User-Agent", req.has_header("User-Agent") ? req.get_header_value("User-Agent") : "(none)");
      res.set_header("X-Seen-Custom", req.get_header_value("X-Custom"));
      res.set_content("hello", "text/plain");
    });
    // Both /echo handlers answer with method, content type and body in one line. The GET one
    // serves the 303 redirect, after which a POST arrives as a GET.
    server_.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.get_header_value("Content-Type") + " " + req.body, "text/plain");
    });
    server_.server().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.get_header_value("Content-Type") + " " + req.body, "text/plain");
    });
    // No head until the server stops.
    server_.server().Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
      server_.wait_for_stop(10s);
      res.set_content("late", "text/plain");
    });
    // A 2xx whose body stalls after its first bytes.
    server_.server().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // The head promises 100 bytes but 4 are sent. The second call holds on until the server
      // stops, then returns false, which makes httplib give up the reply.
      res.set_content_provider(100, "text/plain", [this](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("part", 4);
        server_.wait_for_stop(10s);
        return false;
      });
    });
  }

  HttpsServer server_;
};

// Each case pairs client options with a change to the request and lists the three header values
// the server must have seen. An empty string means that the header was absent or empty.
TEST_F(HttpTest, SendsHeadersAndAuthorisation) {
  server_.start();
  struct Case {
    const char* name;
    ClientOptions options;
    std::function<void(RequestBuilder&)> setup;
    const char* authorization;
    const char* user_agent;
    const char* custom;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", {}, [](RequestBuilder&) {}, "", "(none)", ""});
  cases.push_back({"bearer", {}, [](RequestBuilder& r) { r.bearer_auth("tok-1"); }, "Bearer tok-1", "(none)", ""});
  cases.push_back({"basic", {}, [](RequestBuilder& r) { r.basic_auth("ada", "l0vel@ce"); },
                   "Basic YWRhOmwwdmVsQGNl", "(none)", ""});
  // Without a password the colon stays: YWRhOg== is base64 for "ada:".
  cases.push_back({"basic without password", {}, [](RequestBuilder& r) { r.basic_auth("ada", std::nullopt); },
                   "Basic YWRhOg==", "(none)", ""});
  ClientOptions ua;
  ua.user_agent = "QUILM-Launcher/0.1 (quilm-launcher)";
  ua.default_headers = {{"X-Custom", "from-client"}};
  cases.push_back({"user agent and default header", ua, [](RequestBuilder&) {}, "",
                   "QUILM-Launcher/0.1 (quilm-launcher)", "from-client"});
  // The client's default is replaced and not joined: the server must see "mine" alone, while the
  // client's user agent still goes out.
  cases.push_back({"request header wins over default", ua, [](RequestBuilder& r) { r.header("X-Custom", "mine"); },
                   "", "QUILM-Launcher/0.1 (quilm-launcher)", "mine"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client(c.options);
    auto request = client.get(server_.url("/hello"));
    c.setup(request);
    auto out = run(request);
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "hello");
    // Looked up in lower case here and in mixed case below, since header names match either way.
    EXPECT_EQ(find_header(out.headers, "x-seen-authorization").value_or("?"), c.authorization);
    EXPECT_EQ(find_header(out.headers, "X-Seen-User-Agent").value_or("?"), c.user_agent);
    EXPECT_EQ(find_header(out.headers, "X-Seen-Custom").value_or("?"), c.custom);
  }
}

// json() must set the content type along with the body, and the echoed line shows both.
TEST_F(HttpTest, PostsBodies) {
  server_.start();
  auto client = make_client();
  EXPECT_EQ(run(client.post(server_.url("/echo")).json(R"({"command":"list"})")).body,
            R"(POST application/json {"command":"list"})");
  // No body and no content type of curl's own.
  EXPECT_EQ(run(client.post(server_.url("/echo"))).body, "POST  ");
}

TEST_F(HttpTest, FailureTexts) {
  server_->Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server_->Get("/broken", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("not json", "text/plain");
  });
  server_.start();
  auto client = make_client();
  // Nothing may listen on this port, so that the send fails before there is a response.
  std::uint16_t dead_port = quilm::testing::closed_port();
  auto dead = "http://127.0.0.1:" + std::to_string(dead_port) + "/x";
  EXPECT_EQ(run(client.get(dead)).error, "error sending request for url (" + dead + ")");
  // These strings have no scheme and don't parse as a URL, so the error has none to name. The ftp
  // address below does parse and is refused for its scheme, so there the text includes it.
  EXPECT_EQ(run(client.get("not a url")).error, "builder error");
  EXPECT_EQ(run(client.get("")).error, "builder error");
  EXPECT_EQ(run(client.get("/api/launcher/news")).error, "builder error");
  EXPECT_EQ(run(client.get("ftp://example.com/x")).error, "builder error for url (ftp://example.com/x)");

  auto json = block_on([&]() -> boost::asio::awaitable<std::string> {
    const auto request = client.get(server_.url("/broken"));
    auto response = co_await request.send();
    if (!response) co_return "send failed";
    // error_for_status() leaves the response usable: the same 503 then has its body read as JSON,
    // which fails for a reason of its own. The expected text joins both failures.
    auto status = response->error_for_status();
    auto value = co_await response->json(1 << 20);
    co_return (status ? status->text() : "no status error") + " | " + (value ? "json" : value.error().text());
  }());
  EXPECT_EQ(json, "HTTP status server error (503 Service Unavailable) for url (" + server_.url("/broken") +
                      ") | error decoding response body");
  auto missing = block_on([&]() -> boost::asio::awaitable<std::string> {
    const auto request = client.get(server_.url("/missing"));
    auto response = co_await request.send();
    if (!response) co_return "send failed";
    auto status = response->error_for_status();
    co_return status ? status->text() : "none";
  }());
  EXPECT_EQ(missing, "HTTP status client error (404 Not Found) for url (" + server_.url("/missing") + ")");
}

TEST_F(HttpTest, HeadersThatWouldSplitTheRequestAreRefused) {
  // Atomic because the handler runs on a thread of the server while the test reads the count.
  std::atomic<int> seen{0};
  server_->Get("/count", [&](const httplib::Request&, httplib::Response& res) {
    ++seen;
    res.set_content("ok", "text/plain");
  });
  server_.start();
  auto client = make_client();
  // A line break in a value would begin a new header line, and a name must be a token, neither
  // empty nor with a space in it. The explicit length 3 carries the zero byte into the string,
  // which a plain literal would end at.
  const std::vector<std::function<void(RequestBuilder&)>> cases = {
      [](RequestBuilder& r) { r.bearer_auth("tok\r\nX-Injected: yes"); },
      [](RequestBuilder& r) { r.header("X-Value", "a\nb"); },
      [](RequestBuilder& r) { r.header("X-Value", std::string("a\0b", 3)); },
      [](RequestBuilder& r) { r.header("X Name", "v"); },
      [](RequestBuilder& r) { r.header("", "v"); },
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto request = client.get(server_.url("/count"));
    cases[i](request);
    EXPECT_EQ(run(request).error, "builder error");
  }
  // Has to come before the request with the tab, which does reach the handler and raises the
  // count. At 0 it shows that the refusals happened before anything was sent.
  EXPECT_EQ(seen.load(), 0);
  // A tab inside a value is allowed.
  EXPECT_EQ(run(client.get(server_.url("/count")).header("X-Value", "a\tb")).body, "ok");
}

TEST_F(HttpTest, TimeOuts) {
  server_.start();
  struct Case {
    const char* name;
    // When both limits are set, the request's wins: 60 s on the client and 300 ms on the request
    // must end after about 300 ms.
    std::optional<std::chrono::milliseconds> client_limit;
    std::optional<std::chrono::milliseconds> request_limit;
    const char* path;
    bool head_arrives;
  };
  const Case cases[] = {
      {"client limit, no head", 300ms, std::nullopt, "/silent", false},
      {"request limit replaces the client's", 60s, 300ms, "/silent", false},
      {"request limit on a client without one", std::nullopt, 300ms, "/silent", false},
      {"body stalls after the head", 400ms, std::nullopt, "/stall", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    options.timeout = c.client_limit;
    auto client = make_client(options);
    auto request = client.get(server_.url(c.path));
    if (c.request_limit) request.timeout(*c.request_limit);
    auto started = std::chrono::steady_clock::now();
    auto out = run(request);
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(out.timeout);
    // The upper bound lies well under the 10 s for which the server holds back, so the limit must
    // have ended the exchange. The lower one, 50 ms short of the smallest limit, catches a failure
    // that came too early to be a time-out.
    EXPECT_LT(elapsed, 5s);
    EXPECT_GE(elapsed, 250ms);
    // Once the head is in, the status is known and kept, and the failure counts as one of the
    // body. Before that, it is a failure to send and names the URL.
    if (c.head_arrives) {
      EXPECT_EQ(out.status, 200);
      EXPECT_EQ(out.error, "request or response body error");
    } else {
      EXPECT_EQ(out.error, "error sending request for url (" + server_.url(c.path) + ")");
    }
  }
}

// Streamed downloads end on a stall, not on a total time: a body that keeps moving takes as long as it
// needs, also past the client's time-out, and a reader that holds the transfer paused is no stall.
TEST_F(HttpTest, StreamedDownloadsEndOnAStall) {
  // Six bytes, one every 100 ms: twice the stall limit in all, never 300 ms without a byte.
  server_->Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(6, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(100ms);
      return sink.write("t", 1);
    });
  });
  server_->Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4 << 20, 'b'), "application/octet-stream");
  });
  server_.start();
  // The 200 ms would cut off /trickle, which takes about 600 ms, and /big with its 600 ms pause,
  // if it still applied to streamed requests.
  auto client = make_client({.timeout = 200ms});
  const struct {
    const char* path;
    std::chrono::milliseconds reader_pause;  // after the first piece
    std::string outcome;
  } cases[] = {
      {"/silent", 0ms, "Download stalled: no data for 0.3 seconds"},
      {"/stall", 0ms, "200 Download stalled: no data for 0.3 seconds"},
      {"/trickle", 0ms, "200 6 bytes"},
      {"/big", 600ms, "200 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto started = std::chrono::steady_clock::now();
    // slow_window is left at its default. /trickle moves about 10 bytes a second, far under 1
    // KiB/s, and passes because its body ends long before that window is over.
    auto outcome = read_streamed(client, server_.url(c.path), {.stall = 300ms}, c.reader_pause);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  EXPECT_EQ(Error::stall(30s).text(), "Download stalled: no data for 30 seconds");
  // A stall's text stands alone and drops the pattern around it; the ordinary body error on the
  // next line is put into the pattern.
  EXPECT_EQ(error_text_in("Download failed: {}", Error::stall(30s)), "Download stalled: no data for 30 seconds");
  EXPECT_EQ(error_text_in("Download failed: {}", Error(ErrorKind::body)), "Download failed: request or response body error");
}

// A streamed download also ends when it averages under 1 KiB/s over its slow window, head bytes
// included, however it spreads its bytes; the time a reader holds the transfer paused is not counted.
// Scaled: a stall limit of 600 ms and a window of 1.5 s stand for 30 s and 60 s.
TEST_F(HttpTest, StreamedDownloadsEndWhenTooSlow) {
  // Builds a handler that sends up to `piece` bytes after each wait of `every` until `length`
  // bytes are out. wait_for_stop does the waiting, so a stopping server cuts it short and the
  // reply is abandoned.
  const auto paced = [this](std::size_t piece, std::chrono::milliseconds every, std::size_t length) {
    return [this, piece, every, length](const httplib::Request&, httplib::Response& res) {
      // httplib calls the provider after the handler has returned, so the figures are captured by
      // value.
      res.set_content_provider(length, "application/octet-stream",
                               [this, piece, every](size_t, size_t left, httplib::DataSink& sink) {
                                 if (server_.wait_for_stop(every)) return false;
                                 const std::string bytes(std::min(piece, left), 'p');
                                 return sink.write(bytes.data(), bytes.size());
                               });
    };
  };
  // The waits of 400 and 500 ms stay below the 600 ms stall limit, so only the average can end
  // these. A window of 1.5 s asks for 1536 bytes: /bursts-under sends about 1200 in it, with some
  // 300 to spare for the head, and /bursts-over about 2700.
  server_->Get("/drip", paced(1, 400ms, 100));               // never a stall, a byte at a time
  server_->Get("/bursts-under", paced(400, 500ms, 100000));  // 800 bytes/s in bursts
  server_->Get("/bursts-over", paced(900, 500ms, 9000));     // 1800 bytes/s, 5 s in all
  server_->Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4 << 20, 'b'), "application/octet-stream");
  });
  server_.start();
  auto client = make_client();
  const struct {
    const char* path;
    std::chrono::milliseconds reader_pause;  // after the first piece
    std::string outcome;
    // The bounds tell which rule was at work. A slow transfer must last one full window of 1.5 s
    // but not two. /bursts-over needs ten pieces at 500 ms each, about 5 s, and /big lasts at
    // least as long as its reader's 2 s pause, which is longer than the window.
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  } cases[] = {
      {"/drip", 0ms, "200 Download too slow: under 1 KiB/s for 1.5 seconds", 1500ms, 2500ms},
      {"/bursts-under", 0ms, "200 Download too slow: under 1 KiB/s for 1.5 seconds", 1500ms, 2500ms},
      {"/bursts-over", 0ms, "200 9000 bytes", 4500ms, 7s},
      {"/big", 2s, "200 4194304 bytes", 2s, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto started = std::chrono::steady_clock::now();
    auto outcome = read_streamed(client, server_.url(c.path), {.stall = 600ms, .slow_window = 1500ms}, c.reader_pause);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_LT(elapsed, c.below);
  }
  EXPECT_EQ(Error::too_slow(60s).text(), "Download too slow: under 1 KiB/s for 60 seconds");
  // As with a stall, this text is not put into the caller's pattern.
  EXPECT_EQ(error_text_in("Download stream error: {}", Error::too_slow(60s)),
            "Download too slow: under 1 KiB/s for 60 seconds");
}

// At the real figures: a host that sends one byte every 29 s never stalls, and is cut off after a minute.
TEST_F(HttpTest, AHostSendingAByteEvery29SecondsEndsAfterAMinute) {
  server_->Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "application/octet-stream", [this](size_t, size_t, httplib::DataSink& sink) {
      // 29 s is just short of the 30 s stall limit, so each byte resets that limit in time. Two
      // bytes arrive in the first minute, after 29 and 58 s, and the average decides.
      if (server_.wait_for_stop(29s)) return false;
      return sink.write("d", 1);
    });
  });
  server_.start();
  auto client = make_client();
  const auto started = std::chrono::steady_clock::now();
  // The 90 s passed to block_on must stay above the 70 s allowed below, or the wait could end
  // before the client's own verdict.
  auto outcome = block_on([&]() -> boost::asio::awaitable<std::string> {
    auto request = client.get(server_.url("/drip"));
    // No limits are given, so this runs on the defaults, unlike the shortened tests above.
    request.streamed();
    auto response = co_await request.send();
    if (!response) co_return response.error().text();
    const auto body = co_await response->bytes(1000);
    co_return body ? *body : body.error().text();
  }(), 90s);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome, "Download too slow: under 1 KiB/s for 60 seconds");
  EXPECT_GE(elapsed, 60s);
  EXPECT_LT(elapsed, 70s);
}

// send() must return as soon as the head is in. The body stalls after 4 of its 100 bytes, so a
// client that waited for all of it would end in an error and not in "201 100 part": status,
// announced length, first piece.
TEST_F(HttpTest, StatusComesBeforeTheBody) {
  server_->Get("/created", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content_provider(100, "text/plain", [this](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("part", 4);
      server_.wait_for_stop(10s);
      return false;
    });
  });
  server_.start();
  auto client = make_client();
  auto seen = block_on([&]() -> boost::asio::awaitable<std::string> {
    const auto request = client.get(server_.url("/created"));
    auto response = co_await request.send();
    if (!response) co_return response.error().text();
    auto first = co_await response->chunk();
    co_return std::to_string(response->status()) + " " + std::to_string(response->content_length().value_or(0)) +
        " " + (first && *first ? **first : std::string("?"));
    // Dropping the response stops the stalled transfer.
  }());
  EXPECT_EQ(seen, "201 100 part");
}

// The cap is inclusive: 1000 bytes pass at 1000 and fail at 999. /sized announces its length in
// the head, while /chunked gives none, so there the excess shows only as bytes are counted.
TEST_F(HttpTest, ByteCaps) {
  server_->Get("/sized", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1000, 'x'), "application/octet-stream");
  });
  server_->Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      // A chunked reply has no length to end it, so the provider calls done() itself once ten
      // pieces of 100 bytes are out.
      if (offset >= 1000) {
        sink.done();
        return true;
      }
      return sink.write(std::string(100, 'y').data(), 100);
    });
  });
  server_.start();
  auto client = make_client();
  struct Case {
    const char* path;
    std::uint64_t cap;
    bool passes;
  };
  const Case cases[] = {
      {"/sized", 1000, true}, {"/sized", 999, false}, {"/chunked", 1000, true}, {"/chunked", 999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(c.cap));
    auto out = run(client.get(server_.url(c.path)), c.cap);
    if (c.passes) {
      EXPECT_EQ(out.error, "");
      EXPECT_EQ(out.body.size(), 1000u);
    } else {
      EXPECT_EQ(out.error, fmt::format("response body too large (over {} bytes) for url ({})", c.cap, server_.url(c.path)));
    }
  }
}

TEST_F(HttpTest, StreamsLargeBodiesInChunks) {
  const std::size_t total = 8 << 20;
  server_->Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(total, "application/octet-stream", [](size_t offset, size_t length, httplib::DataSink& sink) {
      // Each 64 KiB block is filled with one letter taken from its offset, a to z and round again,
      // 128 blocks in all. Neighbouring blocks differ, so pieces in the wrong order show.
      std::string block(std::min<size_t>(length, 64 << 10), static_cast<char>('a' + (offset / 65536) % 26));
      return sink.write(block.data(), block.size());
    });
  });
  server_.start();
  auto client = make_client({.timeout = 30s});
  auto result = block_on([&]() -> boost::asio::awaitable<std::string> {
    const auto request = client.get(server_.url("/big"));
    auto response = co_await request.send();
    if (!response) co_return response.error().text();
    std::size_t received = 0, chunks = 0;
    bool ordered = true;
    for (;;) {
      auto piece = co_await response->chunk();
      if (!piece) co_return piece.error().text();
      if (!*piece) break;
      // Samples the first byte of each piece and then one in 4096. The letter follows from the
      // position in the whole body, received + i, so it doesn't matter how the pieces are cut:
      // position 65536 must hold "b".
      for (std::size_t i = 0; i < (*piece)->size(); i += 4096) {
        ordered &= (**piece)[i] == static_cast<char>('a' + ((received + i) / 65536) % 26);
      }
      received += (*piece)->size();
      ++chunks;
      if (chunks % 8 == 0) std::this_thread::sleep_for(5ms);  // a slow reader: the transfer pauses
    }
    // More than one piece shows that the body was handed over as it came and not gathered first.
    co_return std::to_string(received) + (ordered ? " ordered" : " out of order") + (chunks > 1 ? " chunked" : "");
  }());
  EXPECT_EQ(result, std::to_string(total) + " ordered chunked");
}

// A port left out counts as the scheme's default, so https without one equals 443. Host names
// compare without regard to case, and path and query play no part.
TEST(SameOrigin, SchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://a.test/x", "https://a.test:443/y?q", true},
      {"http://a.test:8080/", "http://A.TEST:8080/z", true},
      {"http://a.test:8080/", "https://a.test:8080/", false},  // scheme alone
      {"https://a.test/", "https://b.test/", false},
      {"https://a.test/", "https://a.test:8443/", false},
      {"http://a.test/", "https://a.test/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(same_origin(*Url::parse(c.a), *Url::parse(c.b)), c.same);
  }
}

// Each request carries a bearer token, and the landing page tells whether it came along. The cases
// cover when a hop is followed, when the token is dropped, and what becomes of method and body.
TEST_F(HttpTest, Redirects) {
  // Every landing page shows the Authorization header it received.
  auto show_authorization = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
  };
  HttpsServer other({"other.test"});
  other->Get("/landed", show_authorization);
  other.start();
  other.route("other.test");
  auto plain = HttpsServer::plain_http();
  plain->server().Get("/landed", show_authorization);
  plain->server().Get("/up", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server_.url("/landed"));
  });
  plain->start();

  // Can be a plain string because `other` is already started and its port is known.
  const std::string cross = "https://other.test:" + std::to_string(other.port()) + "/landed";
  server_->Get("/landed", show_authorization);
  server_->Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/landed"); });
  // The same server under another of its certificate's names: only the host changes.
  auto alias = [&] { return "https://localhost:" + std::to_string(server_.port()) + "/landed"; };
  // alias() is called when a request comes in and not here, because server_ gets its port only
  // from start() further down. The other handlers that name server_ or its alias wait in the same
  // way.
  server_->Get("/to-alias", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(alias()); });
  server_->Get("/cross", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(cross); });
  server_->Get("/other-port", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url("/landed"));
  });
  server_->Get("/to-plain", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain->url("/landed"));
  });
  server_->Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  server_->Post("/see-other", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 303); });
  server_->Post("/keep", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
  server_.start();
  server_.route("localhost");

  // The hook sees both ends of a hop. For /cross the hostname changes to other.test, so it
  // refuses.
  auto same_host_only = RedirectPolicy{.max_hops = 10, .check = [](const Url& from, const Url& to) {
                                         return from.hostname() == to.hostname() ? RedirectPolicy::Action::follow
                                                                                 : RedirectPolicy::Action::refuse;
                                       }};
  // Lifts only the ban on stepping down to http. The token is still dropped, since another scheme
  // is another origin.
  auto downgrade_allowed = RedirectPolicy{.allow_https_to_http = true};
  // The error names the URL that answered with the redirect, not the target it pointed to.
  auto refused = [&](const char* path) {
    return "error following redirect for url (" + server_.url(path) + ")";
  };
  struct Case {
    const char* name;
    RedirectPolicy policy;
    std::string method;
    std::string url;
    std::string error;
    int status;
    std::string body;
    std::string final_url;
  };
  // "Not followed" and "refused" differ: with none() the 302 itself is the result, with its own
  // URL as the final one, while a refused hop is an error. "GET  " ends in two spaces because the
  // 303 drops both content type and body.
  const std::vector<Case> cases = {
      {"same origin keeps the credentials", {}, "GET", server_.url("/same"), "", 200, "auth=Bearer secret",
       server_.url("/landed")},
      {"another host on the same port drops them", {}, "GET", server_.url("/to-alias"), "", 200, "auth=", alias()},
      {"another host and port drops them", {}, "GET", server_.url("/cross"), "", 200, "auth=", cross},
      {"another port drops them", {}, "GET", server_.url("/other-port"), "", 200, "auth=", other.url("/landed")},
      {"http up to https drops them", {}, "GET", plain->url("/up"), "", 200, "auth=", server_.url("/landed")},
      {"https down to http refused", {}, "GET", server_.url("/to-plain"), refused("/to-plain"), 0, "", ""},
      {"https down to http when allowed, without them", downgrade_allowed, "GET", server_.url("/to-plain"), "", 200,
       "auth=", plain->url("/landed")},
      {"https only", RedirectPolicy::https_only(), "GET", server_.url("/to-plain"), refused("/to-plain"), 0, "", ""},
      {"across hosts refused by the hook", same_host_only, "GET", server_.url("/cross"), refused("/cross"), 0, "", ""},
      {"not followed", RedirectPolicy::none(), "GET", server_.url("/same"), "", 302, "", server_.url("/same")},
      {"too many hops", RedirectPolicy::limited(3), "GET", server_.url("/loop"), refused("/loop"), 0, "", ""},
      {"303 turns POST into GET", {}, "POST", server_.url("/see-other"), "", 200, "GET  ", server_.url("/echo")},
      {"307 keeps the method and body", {}, "POST", server_.url("/keep"), "", 200, "POST text/plain data",
       server_.url("/echo")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client({.redirects = c.policy});
    auto request = client.request(c.method, c.url);
    request.bearer_auth("secret");
    if (c.method == "POST") request.body("data", "text/plain");
    auto out = run(request);
    EXPECT_EQ(out.error, c.error);
    // Status 0 goes with the refused cases: the caller gets no response at all, not even the
    // redirect.
    EXPECT_EQ(out.status, c.status);
    if (c.error.empty()) {
      EXPECT_EQ(out.body, c.body);
      EXPECT_EQ(out.final_url, c.final_url);
    }
  }
}

// The URL names no port, so the route must also lead from the https default to the port the server
// really has. The Host header still shows the name as asked for.
TEST_F(HttpTest, RoutedHostReachesTheLoopbackServer) {
  HttpsServer routed({"api.steampowered.test"});
  routed->Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("host " + req.get_header_value("Host"), "text/plain");
  });
  routed.start();
  routed.route("api.steampowered.test");
  auto client = make_client();
  EXPECT_EQ(run(client.get("https://api.steampowered.test/ok")).body, "host api.steampowered.test");
}

TEST_F(HttpTest, DecodesCharsets) {
  server_->Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
    // The literal is split before the d because a hex escape takes all the hex digits that follow,
    // and d is one. F8 is one byte in ISO-8859-1 and becomes C3 B8 in UTF-8.
    res.set_content("Sm\xf8rrebr\xf8""d", "text/plain; charset=ISO-8859-1");
  });
  server_.start();
  auto client = make_client();
  EXPECT_EQ(run(client.get(server_.url("/latin1")), std::nullopt, true).body, "Sm\xc3\xb8rrebr\xc3\xb8""d");
}

// The server notes the remote port of each request, and one connection keeps one port. Three
// requests in a row must therefore leave one entry, and a separate client adds a second.
TEST_F(HttpTest, SharedClientReusesConnectionsAcrossThreads) {
  // Handlers run on the server's threads, so inserts into the set take this lock. The test reads
  // the size only between its own requests, before the threads start.
  std::mutex mutex;
  std::set<int> ports;
  server_->Get("/port", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      ports.insert(req.remote_port);
    }
    res.set_content("ok", "text/plain");
  });
  server_.start();
  auto shared = make_client();
  // One after another through one client: one connection.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(shared.get(server_.url("/port"))).body, "ok");
  EXPECT_EQ(ports.size(), 1u);
  // A client of its own opens its own connection.
  EXPECT_EQ(run(make_client().get(server_.url("/port"))).body, "ok");
  EXPECT_EQ(ports.size(), 2u);
  // Many threads at once through the shared client.
  std::atomic<int> ok{0};
  // From here on only replies are counted, 8 threads with 5 requests each, 40 in all. How many
  // connections parallel requests open is left unchecked.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) ok += run(shared.get(server_.url("/port"))).body == "ok";
    });
  }
  // The threads use `shared` and `ok` by reference, so they must end before the count is read and
  // before either goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace quilm::base::http
