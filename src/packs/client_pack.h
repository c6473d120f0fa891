#pragma once
// A Minecraft server's client mod pack brought into the player's Minecraft folders before the game starts:
// each file from the first source whose bytes match the manifest (Modrinth's CDN, CurseForge's CDN where
// the author allows it, the pack's bundle), already present files skipped, the rest listed for the user.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "packs/pack.h"

namespace quilm::base::json {
class Writer;
}

namespace quilm::packs {

struct ModpackOutcome {
  std::string pack;
  std::string version;
  std::uint64_t installed = 0;    // files written, those from the bundle included
  std::uint64_t skipped = 0;      // files already present and intact
  std::uint64_t from_bundle = 0;  // the part of `installed` the bundle delivered
  std::vector<packs::ManualDownload> manual;
  std::vector<std::string> failed;

  bool operator==(const ModpackOutcome&) const = default;
};

// {"pack","version","installed","skipped","fromBundle","manual","failed"} in this order.
void write_modpack_outcome(base::json::Writer& w, const ModpackOutcome& outcome);

// "{id}-{version}" with every character other than an ASCII letter, digit, "-" or "." as one "_".
std::string bundle_cache_stem(std::string_view pack_id, std::string_view version);

// {local_app_data_dir()}/QUILM/packs/{stem}.mrpack; none without that folder.
std::optional<std::filesystem::path> bundle_cache_path(const packs::Pack& pack);

// Fetches the manifest (six pack hosts, 4 MiB), reads and accepts it, then takes the candidate files
// (not optional, side not "server") one by one, raising the install-progress event without a message for
// each, and stores the pack in the pack cache. Fails, with nothing written, as "Could not read the mod
// list: {}" around the download client's, the fetch's, the reader's or the acceptance's text; every
// later problem ends in the outcome's "manual" or "failed".
boost::asio::awaitable<std::expected<ModpackOutcome, std::string>> install_client_pack(std::string server_id,
                                                                                std::string manifest_url);

}  // namespace quilm::packs
