// The client pack manifest as the installers load it (load_pack_manifest): the strict reader, then the
// acceptance of format and paths. An accepted pack is format 1 and each of its paths names one file
// straight inside one of the pack folders; every error text is UTF-8.

#include <filesystem>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "packs/pack.h"
#include "packs/pack_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pack = quilm::packs::load_pack_manifest(quilm::fuzz::as_text(data, size));
  if (!pack) {
    QUILM_FUZZ_CHECK(quilm::base::is_utf8(pack.error()));
    return 0;
  }
  QUILM_FUZZ_CHECK(pack->format == 1);
  for (const auto& file : pack->files) {
    const auto split = quilm::packs::split_pack_path(file.path);
    QUILM_FUZZ_CHECK(split.has_value());
    const std::filesystem::path name(split->file_name);
    QUILM_FUZZ_CHECK(!name.empty() && name == name.filename() && name != "." && name != "..");
    QUILM_FUZZ_CHECK(split->file_name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos);
    QUILM_FUZZ_CHECK(split->file_name.find("..") == std::string_view::npos);
  }
  return 0;
}
