/*
 * Brings a server's enabled Modrinth mods up to date one after another, reporting progress for
 * each. The list of mods is copied out under the database lock, then each mod's newest listed file
 * is compared by digest with the local copy. A match is skipped; anything else goes to
 * download_modrinth_mod, which makes its own lookup and supplies the error text. The lookup here
 * therefore serves to avoid needless downloads, and its failures stay silent.
 */
#include "packs/mod_sync.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/reply_caps.h"
#include "client/content_dirs.h"
#include "core/runtime.h"
#include "db/database.h"
#include "packs/install_progress.h"
#include "packs/mod_files.h"
#include "packs/modrinth_mods.h"
#include "server/registry.h"
#include "updater/latest_version.h"

namespace quilm::packs {
namespace {

namespace fs = std::filesystem;
namespace state = packs::progress_state;

// Applies to the lookups made here; download_modrinth_mod builds a client of its own.
constexpr std::chrono::seconds kSyncTimeout{30};

// The newest file of a mod as the API lists it.
struct LatestFile {
  // Already reduced to a bare name by mod_file_name, so joining it to a folder stays inside that
  // folder.
  std::string file_name;
  std::string sha512;
};

// Takes the first file of the first version, the same choice the download makes. Every level is
// checked for its type before use, because the reply comes from the network and a missing or
// mistyped part must give no result instead of an exception.
std::optional<LatestFile> latest_file(const nlohmann::json& versions) {
  if (!versions.is_array() || versions.empty() || !versions[0].is_object()) return std::nullopt;
  const auto files = versions[0].find("files");
  if (files == versions[0].end() || !files->is_array() || files->empty() || !(*files)[0].is_object())
    return std::nullopt;
  const nlohmann::json& file = (*files)[0];
  const auto name = file.find("filename");
  const auto hashes = file.find("hashes");
  if (name == file.end() || !name->is_string() || hashes == file.end() || !hashes->is_object()) return std::nullopt;
  const auto sha512 = hashes->find("sha512");
  if (sha512 == hashes->end() || !sha512->is_string()) return std::nullopt;
  auto file_name = packs::mod_file_name(name->get_ref<const std::string&>());
  if (!file_name) return std::nullopt;
  return LatestFile{std::move(*file_name), sha512->get<std::string>()};
}

// Each failure comes back as no result, which sync_client_mods treats as "not known to be current"
// and answers with a download attempt.
boost::asio::awaitable<std::optional<LatestFile>> ask_latest_file(const base::http::Client& client, std::string_view mod_id) {
  const auto api_base = packs::modrinth_api_base();
  if (!api_base) co_return std::nullopt;
  auto url = updater::modrinth_versions_url(*api_base, mod_id);
  if (!url) co_return std::nullopt;
  auto request = client.get(std::move(*url));
  auto response = co_await request.send();
  if (!response || response->status() >= 400) co_return std::nullopt;
  auto versions = co_await response->json(base::http::kContentApiReplyCap);
  if (!versions) co_return std::nullopt;
  co_return latest_file(*versions);
}

// The newest file is already in `folder`, where the mod's download writes it.
boost::asio::awaitable<bool> is_current(const fs::path& folder, const LatestFile& latest) {
  const fs::path local = folder / latest.file_name;
  // The path is captured by value, so the blocking task holds its own copy.
  auto hash = [local] { return packs::file_sha512(local); };
  const std::optional<std::string> digest = co_await core::spawn_blocking(std::move(hash));
  // A file that is absent or unreadable has no digest and so counts as not current.
  co_return digest && base::hex_digest_equal(*digest, latest.sha512);
}

}  // namespace

std::vector<ModrinthMod> enabled_modrinth_mods(const server::ServerConfig& config, db::Connection& conn,
                                               std::string_view server_id) {
  std::vector<ModrinthMod> mods;
  for (const server::ModEntry& mod : config.mods)
    if (packs::is_enabled_modrinth_mod(conn, server_id, mod)) mods.push_back({mod.id, mod.name});
  return mods;
}

boost::asio::awaitable<void> sync_client_mods(std::string server_id) {
  const auto config = server::registry_get(server_id);
  if (!config) co_return;
  std::vector<ModrinthMod> mods;
  {
    // The connection lives in this inner block so that the database lock is released before the
    // first co_await; the downloads later need the database themselves.
    auto conn = db::db_conn();
    mods = enabled_modrinth_mods(*config, *conn, server_id);
  }
  if (mods.empty()) co_return;
  const auto mods_dir = client::client_content_dir("minecraft", "mod");
  if (!mods_dir) co_return;
  auto create = [dir = *mods_dir] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // create_directories reports no error for a folder that already exists, so the final
    // is_directory decides.
    return !ec && fs::is_directory(dir, ec);
  };
  if (!co_await core::spawn_blocking(std::move(create))) co_return;
  const auto client = packs::modrinth_http_client(kSyncTimeout);
  if (!client) co_return;

  // Strictly one at a time: the next mod starts after the previous one was skipped, written or
  // failed.
  for (std::size_t i = 0; i < mods.size(); ++i) {
    const ModrinthMod& mod = mods[i];
    auto emit = [&](std::string_view state, std::optional<std::string> message = std::nullopt) {
      // Positions count from 1, so three mods show as 1 of 3, 2 of 3 and 3 of 3.
      packs::emit_install_progress_message(
          {server_id, i + 1, mods.size(), mod.id, mod.name, std::string(state), std::move(message)});
    };
    const std::optional<LatestFile> latest = co_await ask_latest_file(*client, mod.id);
    // The search always finds an entry, because the ids were taken from this same config, which
    // stays alive for the whole pass.
    const auto entry = std::ranges::find(config->mods, mod.id, &server::ModEntry::id);
    const auto folder = packs::mod_destination_folder(*config, *entry);
    // Without a folder the mod also falls through to the download, which meets the same error and
    // reports its text.
    if (latest && folder && co_await is_current(*folder, *latest)) {
      emit(state::kSkipped);
      continue;
    }
    emit(state::kDownloading);
    auto download = packs::download_modrinth_mod(server_id, mod.id);
    auto written = co_await std::move(download);
    if (written) {
      emit(state::kDone);
    } else {
      // An error ends this mod alone; the loop goes on with the next.
      emit(state::kError, std::move(written.error()));
    }
  }
}

}  // namespace quilm::packs
