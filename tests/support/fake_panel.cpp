/*
 * Answers HTTP requests from scripts kept per method and path and records what arrived, so a test
 * can play a peer that redirects, hangs, floods or drops the connection. The PanelReply factories
 * build plain values that reply() and script() store. The handler turns a request into a record,
 * takes the next reply of its script, stores the record and then acts on the reply's kind.
 * Scripts, turn counts and records share one mutex, which is released before a reply is sent or
 * stalled. Long-running replies watch the server's wait_for_stop() so that they can end.
 */
#include "support/fake_panel.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>

#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "support/https_server.h"

namespace quilm::testing {
namespace {

// The longest a stalled reply waits for the fake to stop.
constexpr auto kStallLimit = std::chrono::seconds(60);

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The four-iterator form of std::equal also compares lengths, so a prefix does not match. The
  // casts keep negative char values out of std::tolower, where they would be undefined behaviour.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Headers cpp-httplib adds to a received request itself.
bool added_by_server(const std::string& name) {
  for (const char* own : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (name == own) return true;
  }
  return false;
}

std::uint16_t inet_port(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  // Other socket families, such as Unix sockets, yield 0, which cannot equal the port of a
  // listening server.
  return 0;
}

// Shuts down the accepted connection of this server from `peer_port`, so that nothing can be sent on it.
void shut_connection(std::uint16_t server_port, int peer_port) {
  std::error_code error;
  // cpp-httplib does not hand the handler its socket, so it is looked up among the open
  // descriptors of this process. With the error code, a directory that cannot be opened gives an
  // empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) continue;
    // The listening socket has no peer, so it fails here and is passed over.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) continue;
    // Both ports are compared because the client may live in this same process. With the server on
    // 8080 and the client on 51000, the accepted socket has local 8080 and peer 51000, while the
    // client's own socket has them the other way round and is left alone.
    if (inet_port(local) == server_port && inet_port(peer) == peer_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// `piece` repeated to about 64 KiB, the size of one write.
std::string repeated(const std::string& piece) {
  // Spaces stand in for an empty piece, which would keep the loop below from ever ending.
  if (piece.empty()) return std::string(65536, ' ');
  std::string out;
  while (out.size() < 65536) out += piece;
  // Holds whole copies, so it may run past 65536: a 3-byte piece gives 21846 copies, 65538 bytes.
  // Writes that each start at the beginning therefore join without a break in the pattern.
  return out;
}

}  // namespace

PanelReply PanelReply::json(int status, std::string body) {
  PanelReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

PanelReply PanelReply::text(int status, std::string body, std::string content_type) {
  PanelReply reply = json(status, std::move(body));
  reply.content_type = std::move(content_type);
  return reply;
}

PanelReply PanelReply::redirect(int status, std::string location) {
  PanelReply reply = text(status, "");
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

PanelReply PanelReply::stall() {
  PanelReply reply;
  reply.kind = Kind::stall;
  return reply;
}

PanelReply PanelReply::stall_body(int status, std::string body) {
  PanelReply reply = json(status, std::move(body));
  reply.kind = Kind::stall_body;
  return reply;
}

PanelReply PanelReply::endless(int status, std::string piece) {
  PanelReply reply = json(status, std::move(piece));
  reply.kind = Kind::endless;
  return reply;
}

PanelReply PanelReply::sized(int status, std::string piece, std::uint64_t length) {
  PanelReply reply = json(status, std::move(piece));
  reply.kind = Kind::sized;
  reply.length = length;
  return reply;
}

PanelReply PanelReply::close() {
  PanelReply reply;
  reply.kind = Kind::close;
  return reply;
}

std::optional<std::string> PanelRequestRecord::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::string PanelRequestRecord::target() const { return query ? path + "?" + *query : path; }

struct FakePanel::Impl {
  std::string host = "127.0.0.1";
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::vector<PanelReply>> scripts;
  // How many replies each script has given since it was last set; next_reply() derives the script
  // index from it.
  std::map<std::pair<std::string, std::string>, std::size_t> served;
  std::vector<PanelRequestRecord> records;
  // Last, so that it stops (and its handlers end) before the state above goes.
  std::unique_ptr<HttpsServer> server;

  explicit Impl(std::unique_ptr<HttpsServer> s) : server(std::move(s)) {
    const httplib::Server::Handler handler = [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
    };
    auto& http = server->server();
    http.Get(".*", handler).Post(".*", handler).Put(".*", handler).Patch(".*", handler).Delete(".*", handler);
    http.Options(".*", handler);
    // Started after the handlers are registered, so the first request already finds them.
    server->start();
  }

  PanelRequestRecord record_of(const httplib::Request& req) {
    PanelRequestRecord record;
    record.method = req.method;
    const auto mark = req.target.find('?');
    record.path = req.target.substr(0, mark);
    // A bare "?" gives an empty query rather than none, so target() can rebuild "/a?" exactly and
    // tell it from "/a".
    if (mark != std::string::npos) record.query = req.target.substr(mark + 1);
    for (const auto& [name, value] : req.headers) {
      if (!added_by_server(name)) record.headers.emplace_back(name, value);
    }
    record.body = req.body;
    return record;
  }

  std::optional<PanelReply> next_reply(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    auto script = scripts.find({method, path});
    if (script == scripts.end() || script->second.empty()) return std::nullopt;
    std::size_t& turn = served[{method, path}];
    // Stops at the last reply: with three replies the turns 0, 1, 2, 3 and 4 give indexes 0, 1, 2,
    // 2 and 2. The empty script was ruled out above, so size() - 1 cannot wrap.
    const std::size_t index = std::min(turn, script->second.size() - 1);
    ++turn;
    return script->second[index];
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    PanelRequestRecord record = record_of(req);
    auto reply = next_reply(record.method, record.path);
    {
      std::lock_guard lock(mutex);
      // Stored before anything is sent, so a client that has its response, or is stuck in a stall,
      // already finds its request in requests().
      records.push_back(std::move(record));
    }
    res.set_header("Connection", "close");
    if (!reply) {
      res.status = 404;
      return;
    }
    switch (reply->kind) {
      case PanelReply::Kind::answer:
        res.status = reply->status;
        for (const auto& [name, value] : reply->headers) res.set_header(name, value);
        res.set_content(reply->body, reply->content_type);
        return;
      case PanelReply::Kind::stall:
        // Holds this handler's thread without the mutex, so other requests and the test's own
        // calls go on meanwhile.
        server->wait_for_stop(kStallLimit);
        res.status = 503;
        return;
      case PanelReply::Kind::stall_body: {
        res.status = reply->status;
        for (const auto& [name, value] : reply->headers) res.set_header(name, value);
        auto* owner = server.get();
        res.set_chunked_content_provider(reply->content_type,
                                         [owner, first = reply->body](std::size_t, httplib::DataSink& sink) {
                                           if (!first.empty()) sink.write(first.data(), first.size());
                                           owner->wait_for_stop(kStallLimit);
                                           return false;  // drop the connection mid-body
                                         });
        return;
      }
      case PanelReply::Kind::endless: {
        res.status = reply->status;
        auto* owner = server.get();
        res.set_chunked_content_provider(reply->content_type,
                                         [owner, piece = repeated(reply->body)](std::size_t, httplib::DataSink& sink) {
                                           // Until the peer goes (the write fails) or the fake stops.
                                           return !owner->wait_for_stop(std::chrono::milliseconds(0)) &&
                                                  sink.write(piece.data(), piece.size());
                                         });
        return;
      }
      case PanelReply::Kind::sized: {
        res.status = reply->status;
        auto* owner = server.get();
        res.set_content_provider(
            reply->length, reply->content_type,
            [owner, piece = repeated(reply->body)](std::size_t, std::size_t length, httplib::DataSink& sink) {
              // `length` is what is still owed, so the last write is cut to fit: for 100000 bytes
              // of a one-character piece, 65536 go out first and then 34464.
              return !owner->wait_for_stop(std::chrono::milliseconds(0)) &&
                     sink.write(piece.data(), std::min(length, piece.size()));
            });
        return;
      }
      case PanelReply::Kind::close: {
        // The server still writes its answer to the dead socket; that write must not raise SIGPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // Blocks the signal for the calling thread alone, and before the shutdown, so it is
        // already in place when the server writes its answer.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        shut_connection(server->port(), req.remote_port);
        return;
      }
    }
  }
};

FakePanel::FakePanel() : FakePanel(std::make_unique<Impl>(HttpsServer::plain_http())) {}

FakePanel::FakePanel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<FakePanel> FakePanel::https(std::string host) {
  // Uses new because the constructor taking an Impl is private and out of reach of
  // std::make_unique.
  auto panel = std::unique_ptr<FakePanel>(
      new FakePanel(std::make_unique<Impl>(std::make_unique<HttpsServer>(std::vector<std::string>{host}))));
  HttpsServer::trust();
  panel->route(host);
  // Moved last, since the certificate and the route above still needed `host`.
  panel->impl_->host = std::move(host);
  return panel;
}

// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
FakePanel::~FakePanel() = default;

void FakePanel::reply(std::string method, std::string path, PanelReply reply) {
  script(std::move(method), std::move(path), {std::move(reply)});
}

void FakePanel::script(std::string method, std::string path, std::vector<PanelReply> replies) {
  std::lock_guard lock(impl_->mutex);
  // A new script starts from its first reply even if the old one was part-way through. This has to
  // come before the next line, which moves the key strings away.
  impl_->served.erase({method, path});
  impl_->scripts[{std::move(method), std::move(path)}] = std::move(replies);
}

std::string FakePanel::url(std::string_view path) const {
  return std::string(impl_->server->tls() ? "https://" : "http://") + impl_->host + ":" +
         std::to_string(impl_->server->port()) + std::string(path);
}

std::uint16_t FakePanel::port() const { return impl_->server->port(); }

void FakePanel::route(const std::string& host) { impl_->server->route(host); }

std::vector<PanelRequestRecord> FakePanel::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::size_t FakePanel::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->records.begin(), impl_->records.end(), [&](const auto& r) {
    // The recorded path has no query, so "/a?x=1" counts as "/a".
    return r.method == method && r.path == path;
  }));
}

void FakePanel::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  // Scripts and their turns are kept, so a script goes on from where it was.
  impl_->records.clear();
}

}  // namespace quilm::testing
