// The install-path guard, as a property: an absolute path that the guard accepts does not resolve (".",
// "..", repeated separators and links followed, as the file system will when the server is installed and
// launched there) to a place that the guard refuses. The working folder holds links into refused folders
// (etc -> /etc, bin -> /usr/bin, boot -> /boot) beside a plain folder, so paths through it can reach them.
// An accepted path is absolute. Paths with backslashes are not resolved here (name bytes on Linux,
// separators to the guard's Windows rules).

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz_check.h"
#include "server/install_path.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path root = fs::temp_directory_path() / "quilm-fuzz-install-path";
  std::error_code ignored;
  fs::create_directories(root / "srv" / "game", ignored);
  for (const auto& [name, target] : {std::pair{"etc", "/etc"}, {"bin", "/usr/bin"}, {"boot", "/boot"}}) {
    if (!fs::is_symlink(root / name)) fs::create_directory_symlink(target, root / name, ignored);
  }
  if (chdir(root.c_str()) != 0) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(quilm::fuzz::as_text(data, size));
  if (quilm::server::install_path_refusal(path)) return 0;
  QUILM_FUZZ_CHECK(path.starts_with('/'));
  // Backslashes separate components only in the Windows forms the guard also reads; here they are name bytes.
  if (path.find('\\') != std::string::npos) return 0;

  // The file system is given the text up to a NUL byte.
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(fs::path(path.substr(0, path.find('\0'))), error);
  if (error) return 0;
  QUILM_FUZZ_CHECK(!quilm::server::install_path_refusal(resolved.string()));
  return 0;
}
