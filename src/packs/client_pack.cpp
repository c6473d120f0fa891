/*
 * Reads a pack manifest and brings its client files into place, one after another.
 * install_client_pack fetches and parses the manifest, collects pointers to the files the client
 * needs and hands them to an Installation, which checks what is already on disk, tries each
 * permitted source in turn and tallies the result in one ModpackOutcome. The bundle archive is
 * shared by the files of a run through BundleSource, which fetches it, unless cached, when first
 * needed. The parsed pack must outlive the Installation, which refers to it, so it moves to the
 * cache last.
 */
#include "packs/client_pack.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/json_write.h"
#include "base/zip_reader.h"
#include "packs/guarded_download.h"
#include "packs/install_progress.h"
#include "packs/pack_files.h"
#include "platform/app_dirs.h"

namespace quilm::packs {
namespace {

namespace state = packs::progress_state;

constexpr std::string_view kFailurePrefix = "Could not read the mod list: ";
constexpr std::string_view kBundleEntryPrefix = "overrides/";

// The underscore is left out, so it takes the replacement path in bundle_cache_stem and comes out
// as itself.
bool is_stem_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Bytes 0x80 to 0xBF have 10 as their top two bits: 0xA9 & 0xC0 is 0x80, while the lead byte 0xC3
// gives 0xC0. The cast keeps the byte's value in 0 to 255 where char is signed.
bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The pack's bundle, made ready on first need and then fixed for the run.
class BundleSource {
 public:
  BundleSource(const packs::Pack& pack, const base::http::Client& client) : pack_(pack), client_(client) {}

  boost::asio::awaitable<std::optional<std::filesystem::path>> ready_path() {
    if (!tried_) {
      // Set before the attempt and kept whatever its result, so a bundle that could not be fetched
      // is not requested again for each later file; path_ then stays empty.
      tried_ = true;
      path_ = co_await make_ready();
    }
    co_return path_;
  }

 private:
  boost::asio::awaitable<std::optional<std::filesystem::path>> make_ready() {
    if (!pack_.bundle) co_return std::nullopt;
    auto path = bundle_cache_path(pack_);
    if (!path) co_return std::nullopt;
    // Whatever is cached is used as it is; each file taken from it is still tested.
    std::error_code ec;
    if (std::filesystem::symlink_status(*path, ec).type() != std::filesystem::file_type::not_found && !ec)
      co_return path;
    // Streamed into a temporary file beside the target, renamed only when the digest (if given) passes.
    auto fetch = packs::fetch_allowed_to_file(client_, pack_.bundle->url, packs::kPackManifestHosts,
                                              packs::kBundleMaxBytes, *path,
                                              {.size = std::nullopt, .sha512 = pack_.bundle->sha512});
    const auto fetched = co_await std::move(fetch);
    if (!fetched) co_return std::nullopt;
    co_return path;
  }

  const packs::Pack& pack_;
  const base::http::Client& client_;
  bool tried_ = false;
  std::optional<std::filesystem::path> path_;
};

class Installation {
 public:
  Installation(std::string server_id, const packs::Pack& pack, const base::http::Client& client)
      : server_id_(std::move(server_id)), pack_(pack), client_(client), bundle_(pack, client) {
    outcome_.pack = pack.name;
    outcome_.version = pack.version;
  }

  // The files go strictly in turn, so outcome_ and the bundle state are touched by one file at a
  // time. The outcome is moved out at the end, which makes an Installation good for one run.
  boost::asio::awaitable<ModpackOutcome> run(const std::vector<const packs::PackFile*>& candidates) {
    total_ = candidates.size();
    for (std::size_t i = 0; i < candidates.size(); ++i) co_await install(i + 1, *candidates[i]);
    co_return std::move(outcome_);
  }

 private:
  enum class Source { modrinth, curseforge, bundle };

  // Where a file came from once it is in place.
  struct Delivery {
    bool from_bundle = false;
  };

  void emit(std::size_t current, const packs::PackFile& file, std::string_view state) {
    packs::emit_install_progress(
        {server_id_, current, total_, file.path, file.name, std::string(state), std::nullopt});
  }

  std::vector<Source> sources_for(const packs::PackFile& file) const {
    std::vector<Source> sources;
    if (file.modrinth) sources.push_back(Source::modrinth);
    if (file.curseforge && file.curseforge->distribution && file.curseforge->url) sources.push_back(Source::curseforge);
    // A file listed on CurseForge alone with distribution off is not taken from the bundle either:
    // its source list is empty and install() turns to the manual entry. With a Modrinth entry as
    // well, the same file gets Modrinth and then the bundle.
    const bool curseforge_only_and_closed = file.curseforge && !file.curseforge->distribution && !file.modrinth;
    if (pack_.bundle && !curseforge_only_and_closed) sources.push_back(Source::bundle);
    return sources;
  }

  // Downloads and bundle entries are streamed into `target` and replace it only when size and SHA-512
  // match. The error is what a write of the target said; false when the source had nothing usable.
  boost::asio::awaitable<std::expected<bool, std::string>> place_from(Source source, const packs::PackFile& file,
                                                               const std::filesystem::path& target) {
    const packs::ExpectedBody expected{.size = file.size, .sha512 = file.sha512};
    switch (source) {
      case Source::modrinth: {
        auto fetch = packs::fetch_allowed_to_file(client_, file.modrinth->url, packs::kModrinthCdnHosts,
                                                  packs::kPackFileMaxBytes, target, expected);
        co_return written_or_unusable(co_await std::move(fetch));
      }
      case Source::curseforge: {
        auto fetch = packs::fetch_allowed_to_file(client_, *file.curseforge->url, packs::kCurseForgeCdnHosts,
                                                  packs::kPackFileMaxBytes, target, expected);
        co_return written_or_unusable(co_await std::move(fetch));
      }
      case Source::bundle: {
        const auto archive = co_await bundle_.ready_path();
        if (!archive) co_return false;
        // Streamed into place, never past the listed size whatever the entry's header declares: a longer
        // entry fails the size test anyway.
        packs::PackFileWrite write(target, file);
        // The entry name is the prefix plus the manifest path, so mods/a.jar is looked up as
        // overrides/mods/a.jar.
        const auto read = base::read_zip_entry(*archive, std::string(kBundleEntryPrefix) + file.path,
                                               std::min(packs::kPackFileMaxBytes, file.size),
                                               [&write](std::string_view piece) -> std::expected<void, std::string> {
                                                 // The callback reports success for each piece;
                                                 // whether the bytes were right or could be written
                                                 // is learnt from finish(), which is reached only
                                                 // after the entry was read without error.
                                                 write.add(piece);
                                                 return {};
                                               });
        if (!read) co_return false;
        co_return write.finish();
      }
    }
    co_return false;
  }

  // A download that failed leaves the next source to try; one that could not be written ends the file.
  static std::expected<bool, std::string> written_or_unusable(
      std::expected<packs::FetchedFile, packs::FetchToFileError> fetched) {
    if (fetched) return true;
    if (fetched.error().writing) return std::unexpected(std::move(fetched.error().text));
    return false;
  }

  // Three results: a Delivery once a source matched, an empty optional when the sources ran out
  // without a usable file, and an error at the first failed write.
  boost::asio::awaitable<std::expected<std::optional<Delivery>, std::string>> deliver(const packs::PackFile& file,
                                                                               const std::filesystem::path& target) {
    for (const Source source : sources_for(file)) {
      auto placed = co_await place_from(source, file, target);
      // Moving on would not help here, since the next source writes to the same target.
      if (!placed) co_return std::unexpected(std::move(placed.error()));
      if (*placed) co_return Delivery{source == Source::bundle};
    }
    co_return std::nullopt;
  }

  // Each file ends in one place of the outcome: skipped, installed, manual or failed. The disk
  // check comes before any source, so a second run over an intact pack downloads none of its files
  // again.
  boost::asio::awaitable<void> install(std::size_t current, const packs::PackFile& file) {
    const auto target = packs::pack_file_target(file.path);
    if (!target) {
      outcome_.failed.push_back(file.name);
      co_return;
    }
    if (packs::file_matches_pack_entry(*target, file)) {
      ++outcome_.skipped;
      emit(current, file, state::kSkipped);
      co_return;
    }
    emit(current, file, state::kDownloading);
    auto delivery = co_await deliver(file, *target);
    if (!delivery) {
      outcome_.failed.push_back(file.name + ": " + delivery.error());
      emit(current, file, state::kError);
      co_return;
    }
    // `delivery` holds an optional inside an expected, hence the second dereference: no write
    // failed, but perhaps no source delivered either.
    if (*delivery) {
      ++outcome_.installed;
      if ((*delivery)->from_bundle) ++outcome_.from_bundle;
      emit(current, file, state::kDone);
      co_return;
    }
    packs::ManualDownload manual = packs::manual_download_entry(file);
    // Without a page there is nowhere to send the user, so the file counts as failed instead of
    // manual.
    if (manual.page.empty()) {
      outcome_.failed.push_back(file.name);
      emit(current, file, state::kError);
    } else {
      outcome_.manual.push_back(std::move(manual));
      emit(current, file, state::kManual);
    }
  }

  std::string server_id_;
  const packs::Pack& pack_;
  const base::http::Client& client_;
  BundleSource bundle_;
  ModpackOutcome outcome_;
  std::size_t total_ = 0;
};

}  // namespace

void write_modpack_outcome(base::json::Writer& w, const ModpackOutcome& outcome) {
  w.begin_object()
      .field("pack", outcome.pack)
      .field("version", outcome.version)
      .field("installed", outcome.installed)
      .field("skipped", outcome.skipped)
      .field("fromBundle", outcome.from_bundle);
  packs::write_manual_downloads(w, "manual", outcome.manual);
  w.field("failed", outcome.failed).end_object();
}

std::string bundle_cache_stem(std::string_view pack_id, std::string_view version) {
  std::string stem;
  const std::string joined = std::string(pack_id) + "-" + std::string(version);
  // For the id "my pack" and version "1.0é" the joined text is "my pack-1.0é": the space gives one
  // underscore, the two bytes of é give one between them, and the stem is my_pack-1.0_.
  for (const char c : joined) {
    if (is_stem_char(c)) {
      stem += c;
    } else if (!is_utf8_continuation(c)) {
      stem += '_';  // one per character, whatever its length in bytes
    }
  }
  return stem;
}

std::optional<std::filesystem::path> bundle_cache_path(const packs::Pack& pack) {
  auto base = platform::local_app_data_dir();
  if (!base) return std::nullopt;
  return *base / "QUILM" / "packs" / (bundle_cache_stem(pack.id, pack.version) + ".mrpack");
}

boost::asio::awaitable<std::expected<ModpackOutcome, std::string>> install_client_pack(std::string server_id,
                                                                                std::string manifest_url) {
  auto fail = [](std::string_view text) { return std::unexpected(std::string(kFailurePrefix) + std::string(text)); };
  auto manifest_client = packs::pack_http_client();
  if (!manifest_client) co_return fail(manifest_client.error());
  auto fetch = packs::fetch_allowed(*manifest_client, std::move(manifest_url), packs::kPackManifestHosts,
                                    packs::kManifestMaxBytes);
  auto manifest = co_await std::move(fetch);
  if (!manifest) co_return fail(manifest.error());
  auto pack = packs::load_pack_manifest(*manifest);
  if (!pack) co_return fail(pack.error());

  // Pointers into pack->files: they hold until the pack is moved into the cache below, by which
  // time run() has returned.
  std::vector<const packs::PackFile*> candidates;
  for (const packs::PackFile& file : pack->files)
    if (packs::is_client_file(file)) candidates.push_back(&file);

  ModpackOutcome outcome;
  if (auto client = packs::pack_http_client(); client) {
    // server_id is copied here because the cache call below still needs it.
    Installation installation(server_id, *pack, *client);
    outcome = co_await installation.run(candidates);
  } else {
    // No Installation exists to fill these in, and the client's error stands as the single failed
    // entry, so the caller still gets an outcome.
    outcome.pack = pack->name;
    outcome.version = pack->version;
    outcome.failed.push_back(client.error());
  }
  // Stored whatever the outcome, since import_manual_downloads looks the pack up by server id to
  // find the files the user fetched by hand.
  packs::pack_cache_store(std::move(server_id), std::move(*pack));
  co_return outcome;
}

}  // namespace quilm::packs
