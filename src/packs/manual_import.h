#pragma once
// Pack files the user fetched by hand: taken from the Downloads folder into their game folders when
// their size and SHA-512 match the pack that the last connect of the server read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "packs/pack.h"

namespace quilm::packs {

struct ManualImportResult {
  std::uint64_t imported = 0;           // files copied into place by this call
  std::vector<ManualDownload> missing;  // client files still not in place, in manifest order
};

// {"imported":N,"missing":[ManualDownload…]}.
std::string manual_import_result_json(const ManualImportResult& result);

// Every client file of `pack` not yet in place whose download in `downloads` (named by its file name)
// has the right size and digest is copied to its target; the rest are listed as missing. Files without
// a target are passed over. Downloads are left where they are.
ManualImportResult import_pack_downloads(const Pack& pack, const std::filesystem::path& downloads);

// The same for the server's cached pack and the user's Downloads folder: "Press Connect first so QUILM
// can read the pack list" without a cached pack, "No Downloads folder found" without the folder.
std::expected<ManualImportResult, std::string> import_manual_downloads(std::string_view server_id);

}  // namespace quilm::packs
