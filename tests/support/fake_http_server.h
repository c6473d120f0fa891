#pragma once
// A plain-HTTP peer on 127.0.0.1 and a free port of its own with canned answers per path (404 for the
// rest), recording every request it received.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilm::testing {

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
};

struct HttpRequestSeen {
  std::string path;
  std::optional<std::string> authorization;
  std::string host;  // the Host header
};

class FakeHttpServer {
 public:
  // Serving once constructed.
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  void answer(const std::string& path, HttpAnswer answer);
  std::uint16_t port() const;
  std::vector<HttpRequestSeen> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quilm::testing
