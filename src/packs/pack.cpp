/*
 * Turns manifest bytes into a Pack and keeps packs in memory per server. load_pack_manifest runs
 * two stages in order: read_pack decodes through the record specs, which nest from Pack down to
 * its files and their sources, then accept_pack applies rules a spec does not express.
 * is_client_file and write_manual_downloads serve the installing side, choosing files and
 * reporting those left to the user. The cache is the only mutable state here; pack_cache_store
 * checks nothing, so a caller must run acceptance before storing.
 */
#include "packs/pack.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/json_decode.h"
#include "base/json_write.h"
#include "packs/pack_files.h"

namespace quilm::packs {

namespace json = base::json;

// The spec is a function-local static: built once, on first use, with thread-safe initialisation,
// and the returned reference stays valid afterwards. The other specs follow the same pattern.
const json::RecordSpec& json_record(json::Type<ModrinthSource>) {
  static const json::RecordSpec spec{"ModrinthSource",
                                     {
                                         json::required<&ModrinthSource::project>("project"),
                                         json::required<&ModrinthSource::version>("version"),
                                         json::required<&ModrinthSource::url>("url"),
                                     }};
  return spec;
}

// The quoted keys are the manifest's spelling, not the members': projectId fills project_id. url
// may be missing while page may not, so manual_download_entry has a page to show even without a
// direct link.
const json::RecordSpec& json_record(json::Type<CurseForgeSource>) {
  static const json::RecordSpec spec{"CurseForgeSource",
                                     {
                                         json::required<&CurseForgeSource::project_id>("projectId"),
                                         json::required<&CurseForgeSource::file_id>("fileId"),
                                         json::optional<&CurseForgeSource::url>("url"),
                                         json::required<&CurseForgeSource::page>("page"),
                                         json::required<&CurseForgeSource::distribution>("distribution"),
                                     }};
  return spec;
}

// A bundle may come without a digest, so code using sha512 has to handle the empty optional.
const json::RecordSpec& json_record(json::Type<Bundle>) {
  static const json::RecordSpec spec{"Bundle",
                                     {
                                         json::required<&Bundle::url>("url"),
                                         json::defaulted<&Bundle::sha512>("sha512"),
                                     }};
  return spec;
}

const json::RecordSpec& json_record(json::Type<Loader>) {
  static const json::RecordSpec spec{"Loader",
                                     {
                                         json::required<&Loader::name>("name"),
                                         json::required<&Loader::version>("version"),
                                     }};
  return spec;
}

// side and optional have defaults, yet the array form needs them: size and sha512 come after them.
const json::RecordSpec& json_record(json::Type<PackFile>) {
  // An entry that omits side and optional keeps the member defaults "both" and false, and so
  // counts as a client file. size and sha512 are required because file_matches_pack_entry and
  // PackFileWrite compare both.
  static const json::RecordSpec spec{"PackFile",
                                     {
                                         json::required<&PackFile::path>("path"),
                                         json::required<&PackFile::name>("name"),
                                         json::defaulted<&PackFile::side>("side"),
                                         json::defaulted<&PackFile::optional>("optional"),
                                         json::required<&PackFile::size>("size"),
                                         json::required<&PackFile::sha512>("sha512"),
                                         json::defaulted<&PackFile::sha1>("sha1"),
                                         json::defaulted<&PackFile::modrinth>("modrinth"),
                                         json::defaulted<&PackFile::curseforge>("curseforge"),
                                     }};
  return spec;
}

const json::RecordSpec& json_record(json::Type<Pack>) {
  // The format number is only read here, not judged: a manifest with format 2 whose fields still
  // fit decodes normally and is refused later by accept_pack.
  static const json::RecordSpec spec{"Pack",
                                     {
                                         json::required<&Pack::format>("format"),
                                         json::required<&Pack::id>("id"),
                                         json::required<&Pack::name>("name"),
                                         json::required<&Pack::version>("version"),
                                         json::required<&Pack::minecraft>("minecraft"),
                                         json::required<&Pack::loader>("loader"),
                                         json::optional<&Pack::bundle>("bundle"),
                                         json::required<&Pack::files>("files"),
                                     }};
  return spec;
}

// Only the exact text "server" excludes a file, so an unknown side such as "Server" counts as a
// client file.
bool is_client_file(const PackFile& file) { return !file.optional && file.side != "server"; }

std::expected<Pack, std::string> read_pack(std::string_view bytes) { return json::decode<Pack>(bytes); }

std::expected<void, std::string> accept_pack(const Pack& pack) {
  // The format is checked before the paths, so a pack in a newer format gets the advice to update
  // rather than a complaint about a path.
  if (pack.format != 1) return std::unexpected(fmt::format("Pack format {} is not supported; update QUILM", pack.format));
  // One refused path refuses the whole pack; "config/a.txt" is enough, as its folder is not one of
  // the three known ones. Afterwards pack_file_target can fail for these paths only when
  // client_content_dir names no folder.
  for (const PackFile& file : pack.files) {
    if (!split_pack_path(file.path)) return std::unexpected("Pack manifest has an unsafe path: " + file.path);
  }
  return {};
}

std::expected<Pack, std::string> load_pack_manifest(std::string_view bytes) {
  auto pack = read_pack(bytes);
  if (!pack) return std::unexpected("Bad pack manifest: " + pack.error());
  if (auto accepted = accept_pack(*pack); !accepted) return std::unexpected(std::move(accepted.error()));
  return pack;
}

void write_manual_downloads(json::Writer& w, std::string_view key, const std::vector<ManualDownload>& list) {
  // The key is written for an empty list too, so the page gets an empty array instead of a missing
  // member.
  w.key(key).array([&] {
    for (const ManualDownload& entry : list) {
      w.object([&] {
        w.field("name", entry.name)
            .field("fileName", entry.file_name)
            .field("page", entry.page)
            .field("folder", entry.folder);
      });
    }
  });
}

namespace {

// The mutex guards packs and must be held for each access. The transparent std::less<> lets find
// take a string_view without building a std::string.
struct PackCache {
  std::mutex mutex;
  std::map<std::string, Pack, std::less<>> packs;
};

PackCache& pack_cache() {
  static auto* cache = new PackCache();  // never destroyed: tasks may still use it at exit
  return *cache;
}

}  // namespace

void pack_cache_store(std::string server_id, Pack pack) {
  auto& cache = pack_cache();
  std::lock_guard lock(cache.mutex);
  // A later pack for the same server replaces the earlier one, where a plain insert would keep the
  // old one.
  cache.packs.insert_or_assign(std::move(server_id), std::move(pack));
}

std::optional<Pack> pack_cache_get(std::string_view server_id) {
  auto& cache = pack_cache();
  std::lock_guard lock(cache.mutex);
  const auto found = cache.packs.find(server_id);
  if (found == cache.packs.end()) return std::nullopt;
  // The result is a copy made while the lock is still held, so the caller can keep using it after
  // another thread replaces the entry.
  return found->second;
}

}  // namespace quilm::packs
