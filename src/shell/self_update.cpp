/*
 * Takes an update from the feed to the installed executable: check, download to a temporary file,
 * verify the signature, rename over the target. SelfUpdater runs each operation as a coroutine and
 * stores an offer under a numeric rid, which later calls pass back. Download and install work on a
 * copy of the stored entry and write the file's path back afterwards, so the mutex is not held
 * during network waits. A check must come before a download, and a download before an install.
 */
#include "shell/self_update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json_write.h"
#include "base/minisign.h"
#include "base/os_error.h"
#include "base/reply_caps.h"
#include "base/url.h"
#include "core/events.h"
#include "core/runtime.h"
#include "shell/app_context.h"

namespace quilm::shell {
namespace {

using namespace std::chrono_literals;
namespace http = base::http;
namespace fs = std::filesystem;

constexpr auto kConnectTimeout = 30s;
constexpr auto kFeedTimeout = 30s;

// A URL that does not parse counts as not HTTPS.
bool is_https(std::string_view url) {
  const auto parsed = base::Url::parse(url);
  return parsed && parsed->scheme() == "https";
}

std::expected<http::Client, std::string> update_client() {
  http::ClientOptions options;
  options.connect_timeout = kConnectTimeout;
  // is_https() sees only the first URL, so redirects need this policy of their own.
  options.redirects = http::RedirectPolicy::https_only();
  auto client = http::Client::build(std::move(options));
  if (!client) return std::unexpected(client.error().text());
  return std::move(*client);
}

// A file of ours until it is released: removed on destruction.
class OwnedFile {
 public:
  // An fd of -1 means only the path is owned; close() then does nothing and reports success.
  OwnedFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~OwnedFile() {
    close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // Reports failure because a delayed write error may appear only at close. fd_ is cleared either
  // way, so the destructor does not close the same number again.
  bool close() {
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }
  // Leaves path_ empty, which tells the destructor to keep the file.
  fs::path release() { return std::exchange(path_, {}); }

 private:
  fs::path path_;
  int fd_;
};

std::expected<std::unique_ptr<OwnedFile>, std::string> create_temporary(const fs::path& folder) {
  std::string name = (folder / ".quilm-update-XXXXXX").string();
  // mkostemp() overwrites the six X characters in place, so name holds the real path afterwards.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("cannot write the update into {}: {}", folder.string(), base::last_os_error_text()));
  }
  return std::make_unique<OwnedFile>(fs::path(name), fd);
}

// write() may accept fewer bytes than asked: if 4 of 10 are taken, the view shrinks to the
// remaining 6 and the loop goes on. An interrupted call is retried.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<void, std::string> sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // The text is fetched before close(), which could overwrite errno.
    const std::string error = base::last_os_error_text();
    if (fd >= 0) ::close(fd);
    return std::unexpected(fmt::format("cannot sync {}: {}", path.string(), error));
  }
  ::close(fd);
  return {};
}

}  // namespace

// The settings are held by reference across suspensions, so they must outlive the coroutine;
// SelfUpdater passes its own member.
boost::asio::awaitable<std::expected<std::optional<UpdateOffer>, std::string>> check_for_update(
    const SelfUpdateSettings& settings) {
  if (settings.pubkey.empty()) co_return std::unexpected(std::string(kNotConfigured));
  if (!is_https(settings.endpoint))
    co_return std::unexpected(fmt::format("the update feed must use HTTPS (got: {})", settings.endpoint));
  const auto client = update_client();
  if (!client) co_return std::unexpected(client.error());
  auto request = client->get(settings.endpoint);
  request.header("Accept", "application/json").timeout(kFeedTimeout);
  auto response = co_await request.send();
  if (!response) co_return std::unexpected(response.error().text());
  if (auto failed = response->error_for_status()) co_return std::unexpected(failed->text());
  const auto body = co_await response->bytes(http::kUpdateFeedCap);
  if (!body) co_return std::unexpected(body.error().text());
  co_return read_update_feed(*body, settings.current_version);
}

boost::asio::awaitable<std::expected<fs::path, std::string>> download_update(const UpdateOffer& offer, fs::path folder,
                                                                      DownloadListener on_event) {
  if (!is_https(offer.url))
    co_return std::unexpected(fmt::format("the update download must use HTTPS (got: {})", offer.url));
  // From here until release(), each early return removes the temporary file through its owner's
  // destructor.
  auto file = create_temporary(folder);
  if (!file) co_return std::unexpected(file.error());
  const auto client = update_client();
  if (!client) co_return std::unexpected(client.error());
  auto request = client->get(offer.url);
  request.streamed();  // no total time: it ends on 30 s without a byte or a minute under 1 KiB/s
  auto response = co_await request.send();
  if (!response) co_return std::unexpected(response.error().text());
  if (auto failed = response->error_for_status()) co_return std::unexpected(failed->text());

  base::json::Writer started;
  started.object([&] { started.field("contentLength", response->content_length()); });
  on_event("Started", started.take());
  for (;;) {
    auto chunk = co_await response->chunk();
    if (!chunk) co_return std::unexpected(chunk.error().text());
    // An empty optional marks the end of the stream, whereas a failed read has already returned
    // above.
    if (!*chunk) break;
    if (!write_all((*file)->fd(), **chunk)) {
      co_return std::unexpected(
          fmt::format("cannot write the update into {}: {}", folder.string(), base::last_os_error_text()));
    }
    // Doubled braces are fmt's escape for literal ones: a chunk of 4096 bytes yields
    // {"chunkLength":4096}.
    on_event("Progress", fmt::format(R"({{"chunkLength":{}}})", (*chunk)->size()));
  }
  // Closed explicitly, so that a failed close is reported as an error before "Finished" is
  // announced.
  if (!(*file)->close()) {
    co_return std::unexpected(
        fmt::format("cannot write the update into {}: {}", folder.string(), base::last_os_error_text()));
  }
  on_event("Finished", "");
  co_return (*file)->release();
}

// The key and the signature both arrive wrapped in Base64 and are decoded before minisign reads
// them. The file is loaded into memory whole, so its full size must fit there.
std::expected<void, std::string> verify_update(std::string_view pubkey, const UpdateOffer& offer,
                                               const fs::path& file) {
  if (pubkey.empty()) return std::unexpected(std::string(kNotConfigured));
  const auto key_text = base::base64_decode(pubkey);
  if (!key_text) return std::unexpected("the update key of this build is not Base64");
  const auto key = base::minisign::read_public_key(*key_text);
  if (!key) return std::unexpected("the update key of this build is unusable: " + key.error());
  const auto signature = base::base64_decode(offer.signature);
  if (!signature) return std::unexpected("the update's signature is not Base64");
  const auto bytes = base::read_whole_file(file);
  if (!bytes)
    return std::unexpected(fmt::format("cannot read the downloaded update {}: {}", file.string(), bytes.error()));
  if (auto verified = base::minisign::verify(*key, *bytes, *signature); !verified)
    return std::unexpected("the update's signature was refused: " + verified.error());
  return {};
}

std::expected<void, std::string> install_update(std::string_view pubkey, const UpdateOffer& offer, const fs::path& file,
                                                const fs::path& target) {
  OwnedFile owned(file, -1);  // removed unless the rename takes it
  // Checked before chmod and rename, so a refused file is neither made executable nor put in
  // place.
  if (auto verified = verify_update(pubkey, offer, file); !verified) return verified;
  if (::chmod(file.c_str(), 0755) != 0)
    return std::unexpected(fmt::format("cannot make {} executable: {}", file.string(), base::last_os_error_text()));
  // The contents must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an incomplete file.
  if (auto synced = sync_path(file, O_RDONLY); !synced) return synced;
  if (::rename(file.c_str(), target.c_str()) != 0)
    return std::unexpected(fmt::format("cannot replace {}: {}", target.string(), base::last_os_error_text()));
  // The old name is gone after the rename, so the owner must let go of it rather than unlink that
  // path.
  owned.release();
  // The rename itself reaches the disk with the folder.
  (void)sync_path(target.parent_path(), O_RDONLY | O_DIRECTORY);
  return {};
}

SelfUpdateSettings self_update_settings(const AppContext& context, fs::path target) {
  SelfUpdateSettings settings;
  // Only the first endpoint in the list is used.
  settings.endpoint = context.updater.endpoints.empty() ? std::string() : context.updater.endpoints.front();
  settings.pubkey = context.updater.pubkey;
  settings.current_version = context.version;
  settings.target = std::move(target);
  return settings;
}

// ---- the plugin ----

SelfUpdater::SelfUpdater(SelfUpdateSettings settings, InstallRecorder record_install)
    : settings_(std::move(settings)), record_install_(std::move(record_install)) {}

void SelfUpdater::call(std::string_view op, const nlohmann::json& args, std::unique_ptr<core::Resolver> resolver) {
  std::shared_ptr<core::Resolver> answer(std::move(resolver));
  // Everything is passed as parameters, not captures: parameters are kept in the coroutine's
  // frame, while captures would die with the lambda when call() returns. self is a raw pointer, so
  // this object must outlive the tasks it starts.
  auto task = [](SelfUpdater* self, std::string op, nlohmann::json args,
                 std::shared_ptr<core::Resolver> answer) -> boost::asio::awaitable<void> {
    auto running = self->run(std::move(op), std::move(args));
    auto result = co_await std::move(running);
    if (result) {
      answer->resolve(std::move(*result));
    } else {
      answer->reject(std::move(result.error()));
    }
  };
  core::spawn(task(this, std::string(op), args, std::move(answer)));
}

// Returns a copy, so the caller can work on the entry without the lock. The rid must be a JSON
// integer: the string "1" and the number 1.0 both give "missing rid", as does an args value that
// is not an object.
std::expected<SelfUpdater::Pending, std::string> SelfUpdater::pending(const nlohmann::json& args) {
  const auto rid = args.find("rid");
  if (rid == args.end() || !rid->is_number_integer()) return std::unexpected("missing rid");
  std::lock_guard lock(mutex_);
  const auto it = updates_.find(rid->get<std::int64_t>());
  if (it == updates_.end()) return std::unexpected("unknown update");
  return it->second;
}

boost::asio::awaitable<std::expected<std::string, std::string>> SelfUpdater::run(std::string op, nlohmann::json args) {
  if (op == "updater.check") {
    auto checking = check_for_update(settings_);
    auto offer = co_await std::move(checking);
    if (!offer) co_return std::unexpected(std::move(offer.error()));
    if (!*offer) co_return std::string("null");
    // Taken only after the await, so the lock does not span a suspension.
    std::lock_guard lock(mutex_);
    // Numbers start at 1 and rise with each offer, so two checks that find the same version get
    // separate entries.
    const std::int64_t rid = next_rid_++;
    updates_[rid] = Pending{**offer, std::nullopt};
    co_return update_offer_json(**offer, rid);
  }
  // download_and_install sets both flags and passes through both steps below; a name that sets
  // neither is refused before the map is consulted.
  const bool downloads = op == "updater.download" || op == "updater.download_and_install";
  const bool installs = op == "updater.install" || op == "updater.download_and_install";
  if (!downloads && !installs) co_return std::unexpected(fmt::format("{} is not supported on this platform", op));
  auto update = pending(args);
  if (!update) co_return std::unexpected(std::move(update.error()));
  // pending() has already established that rid is present and an integer.
  const std::int64_t rid = args["rid"].get<std::int64_t>();
  // Starts out as success, so a plain install goes straight to the install step; after a failed
  // download that step is skipped.
  std::expected<void, std::string> done;
  if (downloads) {
    auto downloading = download(rid, *update);
    done = co_await std::move(downloading);
  }
  if (done && installs) done = install(op, rid, *update);
  {
    std::lock_guard lock(mutex_);
    // Written back on failure too: download() drops an earlier file and install() uses one up, so
    // the old path must not stay in the stored entry.
    updates_[rid].downloaded = update->downloaded;
  }
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::string("null");
}

boost::asio::awaitable<std::expected<void, std::string>> SelfUpdater::download(std::int64_t rid, Pending& update) {
  // A repeated download discards the earlier file first. If the new one then fails, nothing is
  // left to install.
  if (update.downloaded) {
    std::error_code ignored;
    fs::remove(*update.downloaded, ignored);
    update.downloaded.reset();
  }
  // The target's own folder keeps the temporary file on the same filesystem, which rename()
  // requires. Without a target nothing is renamed, so the system's temporary folder will do.
  const fs::path folder = settings_.target.empty() ? fs::temp_directory_path() : settings_.target.parent_path();
  DownloadListener emit = [rid](std::string_view event, std::string data) {
    base::json::Writer w;
    w.begin_object().field("rid", rid).field("event", event);
    // The data is already JSON text and goes in raw; "Finished" passes an empty string, so its
    // event has no data key.
    if (!data.empty()) w.key("data").raw(data);
    w.end_object();
    core::emit_event(kUpdateProgressEvent, w.take());
  };
  auto downloading = download_update(update.offer, folder, std::move(emit));
  auto file = co_await std::move(downloading);
  if (!file) co_return std::unexpected(std::move(file.error()));
  update.downloaded = std::move(*file);
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> SelfUpdater::install(std::string_view op, std::int64_t rid, Pending& update) {
  if (!update.downloaded) return std::unexpected("the update has not been downloaded");
  // Clears the path before the file is used, because both branches below consume the file. Another
  // install of this offer, even after a refused signature, needs a new download.
  const fs::path file = std::exchange(update.downloaded, std::nullopt).value();
  if (!settings_.target.empty()) return install_update(settings_.pubkey, update.offer, file, settings_.target);
  // No target: verified and recorded, nothing replaced.
  auto verified = verify_update(settings_.pubkey, update.offer, file);
  std::error_code ignored;
  // Removed before the result is examined, so the file goes whether or not the signature held.
  fs::remove(file, ignored);
  if (!verified) return verified;
  // The recorder is optional, and calling an empty std::function would throw.
  if (record_install_) {
    record_install_(op, nlohmann::json{{"rid", rid}, {"version", update.offer.version}});
  }
  return {};
}

}  // namespace quilm::shell
