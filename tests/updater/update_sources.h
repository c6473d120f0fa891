/*
 * Tests store replies and files by name, let the code under test call the usual hosts, then read
 * back what the server saw. A request is recorded first, then answered from a stored reply or
 * passed to serve, which picks one way of sending the file. Test and server threads share these
 * containers under one mutex, held just while data is copied in or out, so a slow answer does not
 * block the others. Replies must be set before the request that needs them, since an unset source
 * is answered with an empty body.
 */
#pragma once
// Loopback fakes of the update sources on one HTTPS server, each under its own host name (routed to
// the server while it lives): the Steam Web API, FiveM's changelog API and artifact host, the Modrinth
// API and CDN, and GitHub's release API and asset host.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "server/definitions.h"
#include "support/https_server.h"
#include "updater/latest_version.h"

namespace quilm::updater {

struct Seen {
  std::string target;      // path and query, decoded
  std::string raw;         // the request target as it came, still encoded
  std::string user_agent;  // "(none)" when absent
  std::string accept;      // "(none)" when absent
};

// What the fakes answer at /files/NAME (and FiveM's artifact path for "fx-{version}").
struct FakeFile {
  std::string body;
  int status = 200;
  std::string redirect;                    // answered with 302 to this Location when set
  std::optional<std::uint64_t> announced;  // Content-Length stated up front; `body` is sent, cut or whole
  std::uint64_t generated = 0;             // that many bytes of 'q' instead, chunked, no length
  // `body` in pieces of `piece` bytes, this long before each; after `stall_after` bytes nothing more
  // comes until the server stops.
  std::chrono::milliseconds pace{0};
  std::size_t piece = 1 << 16;
  std::optional<std::size_t> stall_after;
};

inline constexpr const char* kGitHubApi = "https://api.github.com";
inline constexpr const char* kGitHubAssets = "https://objects.githubusercontent.com";
inline constexpr const char* kModrinthCdn = "https://cdn.modrinth.com";

// Every host the fakes answer for.
inline const std::vector<std::string>& update_source_hosts() {
  // The one list feeds both the server's constructor and the routing, so a host added here gets
  // both. It still needs a handler for its paths.
  static const std::vector<std::string> hosts = {
      "api.github.com",    "objects.githubusercontent.com", "cdn.modrinth.com", "api.steampowered.com",
      "changelogs-live.fivem.net", "runtime.fivem.net",     "api.modrinth.com"};
  return hosts;
}

class UpdateSources {
 public:
  UpdateSources() : server_(update_source_hosts()) {
    testing::HttpsServer::trust();
    // Handlers hold a copy of this lambda, and it captures this, so the object has to stay where
    // it is while the server runs. The lock is released on return, which the handlers rely on:
    // reply and serve take the same non-recursive mutex next.
    auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(mutex_);
      std::string target = req.path;
      if (!req.params.empty()) {
        target += "?";
        bool first = true;
        // Rebuilds the query in this fixed order, so tests need not care how the client ordered
        // it: "?version=2&appid=740" is stored as "?appid=740&version=2". Parameters with other
        // names are left out here and can be seen in raw.
        for (const auto& key : {"appid", "version", "limit"}) {
          if (!req.has_param(key)) continue;
          target += std::string(first ? "" : "&") + key + "=" + req.get_param_value(key);
          first = false;
        }
      }
      const auto header = [&](const char* name) {
        return req.has_header(name) ? req.get_header_value(name) : std::string("(none)");
      };
      seen_.push_back({target, req.target, header("User-Agent"), header("Accept")});
    };
    server_->Get("/ISteamApps/UpToDateCheck/v1/", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(reply("steam"), "application/json");
    });
    server_->Get("/api/changelog/versions/linux/server", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // The reply text "STALL" is a switch, not a body: the request is held until the server stops
      // or 30 seconds pass, for testing timeouts.
      if (reply("fivem") == "STALL") {
        server_.wait_for_stop(std::chrono::seconds(30));
        return;
      }
      res.set_content(reply("fivem"), "application/json");
    });
    server_->Get(R"(/v2/project/(.+)/version)", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(reply("modrinth"), "application/json");
    });
    server_->Get(R"(/repos/[^/]+/[^/]+/releases/latest)", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(reply("github"), "application/json");
    });
    server_->Get(R"(/files/(.+))", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      serve(req.matches[1], res);
    });
    // The captured part is what stands before "-master": for "123-abc-master" the file looked up
    // is "fx-123-abc".
    server_->Get(R"(/artifacts/fivem/build_proot_linux/master/([^/]+)-master/fx.tar.xz)",
                 [this, record](const httplib::Request& req, httplib::Response& res) {
                   record(req);
                   serve("fx-" + std::string(req.matches[1]), res);
                 });
    // Handlers are registered before the server starts, and the hosts are routed to it last, so a
    // routed request finds its handler in place.
    server_.start();
    for (const auto& host : update_source_hosts()) server_.route(host);
  }

  void set_reply(const std::string& source, std::string body) {
    std::lock_guard lock(mutex_);
    replies_[source] = std::move(body);
  }
  void set_file(const std::string& name, FakeFile file) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(file);
  }
  // Hands over the record and leaves it empty, so a test can check one step at a time; a second
  // call with no request between gives an empty list.
  std::vector<Seen> take_seen() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }
  std::string url(std::string_view path) const { return server_.url(path); }
  std::uint16_t port() const { return server_.port(); }

 private:
  std::string reply(const std::string& source) {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock. Indexing also adds an empty entry for a source that was
    // not set.
    return replies_[source];
  }

  // The settings of a FakeFile are tried in this order, and the first that applies wins: redirect,
  // generated, pace or stall_after, announced, plain body. A file with both stall_after and
  // announced therefore states its body's real size.
  void serve(const std::string& name, httplib::Response& res) {
    FakeFile file;
    {
      std::lock_guard lock(mutex_);
      auto it = files_.find(name);
      if (it == files_.end()) {
        res.status = 404;
        res.set_content("<html>Not Found</html>", "text/html");
        return;
      }
      // Copied so that the lock is gone before sending starts, and a set_file during a slow
      // download does not change that download.
      file = it->second;
    }
    if (!file.redirect.empty()) {
      res.set_redirect(file.redirect, 302);
      return;
    }
    res.status = file.status;
    if (file.generated > 0) {
      // One shared 1 MiB block is sent again and again, so a huge file costs little memory. For
      // 2.5 MiB the calls send 1, 1 and 0.5 MiB, and a fourth finds nothing left and ends the
      // stream.
      auto block = std::make_shared<const std::string>(1 << 20, 'q');
      res.set_chunked_content_provider("application/octet-stream",
                                       [left = file.generated, block](std::size_t, httplib::DataSink& sink) mutable {
                                         if (left == 0) {
                                           sink.done();
                                           return true;
                                         }
                                         const std::size_t n = std::min<std::uint64_t>(left, block->size());
                                         left -= n;
                                         return sink.write(block->data(), n);
                                       });
    } else if (file.pace.count() > 0 || file.stall_after) {
      // The full body size is announced even when the sending will stall, so the client keeps
      // waiting for the rest. With stall_after 100,000 and the default piece of 65,536, the calls
      // send 65,536 and 34,464 bytes, and the third one stalls.
      res.set_content_provider(file.body.size(), "application/octet-stream",
                               [this, file](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (file.stall_after && offset >= *file.stall_after) {
                                   server_.wait_for_stop(std::chrono::seconds(30));
                                   // Returning false gives up the transfer, so the client does not
                                   // take the part it got for a whole file.
                                   return false;
                                 }
                                 std::this_thread::sleep_for(file.pace);
                                 std::size_t end = std::min(file.body.size(), offset + file.piece);
                                 if (file.stall_after) end = std::min(end, *file.stall_after);
                                 return sink.write(file.body.data() + offset, end - offset);
                               });
    } else if (file.announced) {
      // With 20 bytes announced and a body of 10, the first call sends 10 and the next fails at
      // offset 10. With 5 announced, length limits the write to the first 5 bytes of the body.
      res.set_content_provider(static_cast<std::size_t>(*file.announced), "application/octet-stream",
                               [body = file.body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset >= body.size()) return false;  // cut short: the connection closes
                                 return sink.write(body.data() + offset, std::min(length, body.size() - offset));
                               });
    } else {
      res.set_content(file.body, "application/octet-stream");
    }
  }

  testing::HttpsServer server_;
  // Guards replies_, files_ and seen_, which are used from the test's thread and from the
  // server's.
  std::mutex mutex_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, FakeFile> files_;
  std::vector<Seen> seen_;
};

// A server whose updates come from `type`.
inline server::ServerConfig server_of(server::UpdateType type) {
  server::ServerConfig config;
  // The id is fixed, so configs made here for one test share it unless the test changes it.
  config.id = "s1";
  config.update.type = type;
  return config;
}

}  // namespace quilm::updater
