// Steam's VDF texts as the program reads them, once they passed its UTF-8 check: the "path" lines of
// libraryfolders.vdf (library_path_values) and the build id of an application manifest (read_build_id).
// Values are UTF-8 and hold no line feed (lines end at line feeds only; a carriage return elsewhere is part of
// the line); a build id is not empty.

#include "base/utf8.h"
#include "client/steam_libraries.h"
#include "fuzz_check.h"
#include "updater/steamcmd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quilm::fuzz::as_text(data, size);
  if (!quilm::base::is_utf8(text)) return 0;
  for (const std::string& value : quilm::client::library_path_values(text)) {
    QUILM_FUZZ_CHECK(quilm::base::is_utf8(value));
    QUILM_FUZZ_CHECK(value.find('\n') == std::string::npos);
  }
  if (const auto build_id = quilm::updater::read_build_id(text)) {
    QUILM_FUZZ_CHECK(!build_id->empty() && quilm::base::is_utf8(*build_id));
    QUILM_FUZZ_CHECK(build_id->find('\n') == std::string::npos);
  }
  return 0;
}
