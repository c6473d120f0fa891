#include "packs/manual_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/json_write.h"
#include "packs/pack_files.h"
#include "platform/app_dirs.h"

namespace quilm::packs {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBlock = 1024 * 1024;

// The download at `path` copied onto `target` when it is the pack file: a regular file of its size
// (checked before anything is read or written), then its digest taken on the way.
bool import_download(const fs::path& path, const fs::path& target, const PackFile& file) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool imported = false;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == file.size) {
    PackFileWrite write(target, file);
    std::vector<char> buffer(kCopyBlock);
    bool failed = false;
    // Up to one byte past the size: a file that grew while it was read is no match.
    for (std::uint64_t seen = 0; seen <= file.size;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      write.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      seen += static_cast<std::uint64_t>(n);
    }
    imported = !failed && write.finish().value_or(false);
  }
  ::close(fd);
  return imported;
}

}  // namespace

std::string manual_import_result_json(const ManualImportResult& result) {
  base::json::Writer w;
  w.begin_object().field("imported", result.imported);
  write_manual_downloads(w, "missing", result.missing);
  w.end_object();
  return w.take();
}

ManualImportResult import_pack_downloads(const Pack& pack, const fs::path& downloads) {
  ManualImportResult result;
  for (const PackFile& file : pack.files) {
    if (!is_client_file(file)) continue;
    const auto target = pack_file_target(file.path);
    if (!target || file_matches_pack_entry(*target, file)) continue;
    ManualDownload entry = manual_download_entry(file);
    if (import_download(downloads / entry.file_name, *target, file)) {
      ++result.imported;
    } else {
      result.missing.push_back(std::move(entry));
    }
  }
  return result;
}

std::expected<ManualImportResult, std::string> import_manual_downloads(std::string_view server_id) {
  const auto pack = pack_cache_get(server_id);
  if (!pack) return std::unexpected("Press Connect first so QUILM can read the pack list");
  const auto downloads = platform::downloads_dir();
  if (!downloads) return std::unexpected("No Downloads folder found");
  return import_pack_downloads(*pack, *downloads);
}

}  // namespace quilm::packs
