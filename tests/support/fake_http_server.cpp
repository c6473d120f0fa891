/*
 * Runs a cpp-httplib server on its own thread and answers GET requests from a map that the test
 * may change while it runs. The handler and the public methods share that map and the request list
 * under one mutex. The port is bound before the thread starts, so it is known as soon as the
 * constructor returns.
 */
#include "support/fake_http_server.h"

#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace quilm::testing {

struct FakeHttpServer::Impl {
  httplib::Server server;
  std::uint16_t port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, HttpAnswer> answers;
  std::vector<HttpRequestSeen> requests;
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  i.server.set_keep_alive_max_count(1);  // no idle connections to wait for when stopping
  i.server.Get(".*", [&i](const httplib::Request& req, httplib::Response& res) {
    // Stays as the answer when no entry matches the path.
    HttpAnswer answer{404, "Not Found", "text/plain"};
    {
      // The lock covers recording and lookup but ends before the delay, so a slow answer does not
      // hold up requests() or other handlers.
      std::lock_guard lock(i.mutex);
      HttpRequestSeen seen{req.path, std::nullopt, req.get_header_value("Host")};
      if (req.has_header("Authorization")) seen.authorization = req.get_header_value("Authorization");
      i.requests.push_back(std::move(seen));
      if (auto it = i.answers.find(req.path); it != i.answers.end()) answer = it->second;
    }
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    res.status = answer.status;
    res.set_content(answer.body, answer.content_type.c_str());
  });
  i.port = static_cast<std::uint16_t>(i.server.bind_to_any_port("127.0.0.1"));
  i.thread = std::thread([&i] { i.server.listen_after_bind(); });
  // stop() is lost on a server whose accept loop has not started yet.
  while (!i.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
  // The accept loop must be stopped before the join, which would otherwise wait forever; Impl is
  // freed only after the thread has ended.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeHttpServer::answer(const std::string& path, HttpAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers[path] = std::move(answer);
}

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::vector<HttpRequestSeen> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace quilm::testing
