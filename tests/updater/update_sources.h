#pragma once
// Loopback fakes of the update sources on one HTTPS server, pointed to by the update endpoints while alive.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>

#include "server/definitions.h"
#include "support/https_server.h"
#include "updater/latest_version.h"

namespace quilm::updater {

struct Seen {
  std::string target;      // path and query
  std::string user_agent;  // "(none)" when absent
};

// Loopback fakes of the Steam Web API, FiveM's changelog API and the Modrinth API on one HTTPS server.
class UpdateSources {
 public:
  UpdateSources() {
    testing::HttpsServer::trust();
    auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(mutex_);
      std::string target = req.path;
      if (!req.params.empty()) {
        target += "?";
        bool first = true;
        for (const auto& key : {"appid", "version", "limit"}) {
          if (!req.has_param(key)) continue;
          target += std::string(first ? "" : "&") + key + "=" + req.get_param_value(key);
          first = false;
        }
      }
      seen_.push_back({target, req.has_header("User-Agent") ? req.get_header_value("User-Agent") : "(none)"});
    };
    server_->Get("/ISteamApps/UpToDateCheck/v1/", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(reply("steam"), "application/json");
    });
    server_->Get("/api/changelog/versions/linux/server", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (reply("fivem") == "STALL") {
        server_.wait_for_stop(std::chrono::seconds(30));
        return;
      }
      res.set_content(reply("fivem"), "application/json");
    });
    server_->Get(R"(/v2/project/([^/]+)/version)", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(reply("modrinth"), "application/json");
    });
    server_.start();
    set_update_endpoints({.steam_web_api = server_.url(),
                          .fivem_changelog_api = server_.url(),
                          .fivem_artifacts = server_.url(),
                          .modrinth_api = server_.url()});
  }
  ~UpdateSources() { set_update_endpoints({}); }

  void set_reply(const std::string& source, std::string body) {
    std::lock_guard lock(mutex_);
    replies_[source] = std::move(body);
  }
  std::vector<Seen> take_seen() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }
  std::string url(std::string_view path) const { return server_.url(path); }

 private:
  std::string reply(const std::string& source) {
    std::lock_guard lock(mutex_);
    return replies_[source];
  }

  testing::HttpsServer server_;
  std::mutex mutex_;
  std::map<std::string, std::string> replies_;
  std::vector<Seen> seen_;
};

// A server whose updates come from `type`.
inline server::ServerConfig server_of(server::UpdateType type) {
  server::ServerConfig config;
  config.id = "s1";
  config.update.type = type;
  return config;
}

}  // namespace quilm::updater
