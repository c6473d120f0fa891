#pragma once
// Client mod-pack manifests: the records, how a manifest is read and accepted, the manual-download
// entries sent back to the page, and the process-wide cache of accepted packs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_decode_fwd.h"

namespace quilm::base::json {
class Writer;
}

namespace quilm::packs {

struct ModrinthSource {
  std::string project;
  std::string version;
  std::string url;
  bool operator==(const ModrinthSource&) const = default;
};

struct CurseForgeSource {
  std::uint64_t project_id = 0;
  std::uint64_t file_id = 0;
  std::optional<std::string> url;
  std::string page;
  bool distribution = false;
  bool operator==(const CurseForgeSource&) const = default;
};

struct Bundle {
  std::string url;
  std::optional<std::string> sha512;
  bool operator==(const Bundle&) const = default;
};

struct Loader {
  std::string name;
  std::string version;
  bool operator==(const Loader&) const = default;
};

struct PackFile {
  std::string path;
  std::string name;
  std::string side = "both";
  bool optional = false;
  std::uint64_t size = 0;
  std::string sha512;
  std::optional<std::string> sha1;
  std::optional<ModrinthSource> modrinth;
  std::optional<CurseForgeSource> curseforge;
  bool operator==(const PackFile&) const = default;
};

struct Pack {
  std::uint32_t format = 0;
  std::string id;
  std::string name;
  std::string version;
  std::string minecraft;
  Loader loader;
  std::optional<Bundle> bundle;
  std::vector<PackFile> files;
  bool operator==(const Pack&) const = default;
};

const base::json::RecordSpec& json_record(base::json::Type<ModrinthSource>);
const base::json::RecordSpec& json_record(base::json::Type<CurseForgeSource>);
const base::json::RecordSpec& json_record(base::json::Type<Bundle>);
const base::json::RecordSpec& json_record(base::json::Type<Loader>);
const base::json::RecordSpec& json_record(base::json::Type<PackFile>);
const base::json::RecordSpec& json_record(base::json::Type<Pack>);

// A file the installers consider: not optional and not for the server ("server" exactly).
bool is_client_file(const PackFile& file);

// The manifest's bytes as a Pack by the strict reading rules; the error is the JSON reader's text.
std::expected<Pack, std::string> read_pack(std::string_view bytes);

// A read pack is accepted when its format is 1 and every file's path (optional and server files too)
// passes split_pack_path: else "Pack format {} is not supported; update QUILM" or
// "Pack manifest has an unsafe path: {}" (the first refused path).
std::expected<void, std::string> accept_pack(const Pack& pack);

// Reading and acceptance as the installers report them: a read error as "Bad pack manifest: {}",
// then the texts of accept_pack.
std::expected<Pack, std::string> load_pack_manifest(std::string_view bytes);

// A file the user fetches by hand; every field a text, empty when unknown.
struct ManualDownload {
  std::string name;
  std::string file_name;
  std::string page;
  std::string folder;
  bool operator==(const ManualDownload&) const = default;
};

// `key` and the list as an array of {"name","fileName","page","folder"} objects into the open object.
void write_manual_downloads(base::json::Writer& w, std::string_view key, const std::vector<ManualDownload>& list);

// The packs read during this run, by server id (memory only). Thread-safe.
void pack_cache_store(std::string server_id, Pack pack);
std::optional<Pack> pack_cache_get(std::string_view server_id);

}  // namespace quilm::packs
