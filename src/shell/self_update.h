#pragma once
// Self-update: the feed check over HTTPS, the download into the executable's folder, the minisign check
// and the atomic replacement of the executable. `SelfUpdater` answers the page's updater operations on
// the runtime, so the window's loop never waits on the network.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/invocation.h"
#include "shell/update_feed.h"

namespace quilm::shell {

struct SelfUpdateSettings {
  std::string endpoint;          // the feed, https only
  std::string pubkey;            // the Base64 of a minisign public-key file; empty: not configured
  std::string current_version;   // the running version
  std::filesystem::path target;  // the executable an install replaces; empty: none (recorded only)
};

struct AppContext;
// The build's feed, key and version, with the executable an install replaces.
SelfUpdateSettings self_update_settings(const AppContext& context, std::filesystem::path target);

inline constexpr std::string_view kNotConfigured = "Self-update is not configured in this build";

// The download's progress, raised on the page: {"rid":N,"event":"Started","data":{"contentLength":N|null}},
// then {"rid":N,"event":"Progress","data":{"chunkLength":N}} per chunk, then {"rid":N,"event":"Finished"}.
inline constexpr std::string_view kUpdateProgressEvent = "quilm://updater-progress";

// The feed's offer above the running version, none when the running version is current. Nothing is
// sent without a key.
boost::asio::awaitable<std::expected<std::optional<UpdateOffer>, std::string>> check_for_update(
    const SelfUpdateSettings& settings);

// Streams the offer's file into a new temporary file in `folder`; `on_event` gets each event's name
// ("Started", "Progress", "Finished") and its data as JSON text (empty for "Finished"). The file is removed
// on any failure.
using DownloadListener = std::function<void(std::string_view event, std::string data_json)>;
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> download_update(const UpdateOffer& offer,
                                                                                   std::filesystem::path folder,
                                                                                   DownloadListener on_event);

// Checks the downloaded file against the offer's signature and the build's key.
std::expected<void, std::string> verify_update(std::string_view pubkey, const UpdateOffer& offer,
                                               const std::filesystem::path& file);

// Verifies `file`, makes it mode 0755, syncs it and renames it over `target`. On any failure the file is
// removed and the target stays as it was.
std::expected<void, std::string> install_update(std::string_view pubkey, const UpdateOffer& offer,
                                                const std::filesystem::path& file, const std::filesystem::path& target);

class SelfUpdater {
 public:
  // Without a target, `record_install` is told of each verified install instead of replacing anything.
  using InstallRecorder = std::function<void(std::string_view op, const nlohmann::json& args)>;
  explicit SelfUpdater(SelfUpdateSettings settings, InstallRecorder record_install = {});

  // "updater.check" → the offer {rid, currentVersion, version, date, body} or null; "updater.download",
  // "updater.install", "updater.download_and_install" {rid} → null. Answered from the runtime.
  void call(std::string_view op, const nlohmann::json& args, std::unique_ptr<core::Resolver> resolver);

 private:
  struct Pending {
    UpdateOffer offer;
    std::optional<std::filesystem::path> downloaded;
  };
  boost::asio::awaitable<std::expected<std::string, std::string>> run(std::string op, nlohmann::json args);
  std::expected<Pending, std::string> pending(const nlohmann::json& args);
  boost::asio::awaitable<std::expected<void, std::string>> download(std::int64_t rid, Pending& update);
  std::expected<void, std::string> install(std::string_view op, std::int64_t rid, Pending& update);

  SelfUpdateSettings settings_;
  InstallRecorder record_install_;
  std::mutex mutex_;
  std::map<std::int64_t, Pending> updates_;
  std::int64_t next_rid_ = 1;
};

}  // namespace quilm::shell
