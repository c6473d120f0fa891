#include "packs/manual_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/json_write.h"
#include "packs/pack_files.h"
#include "platform/app_dirs.h"

namespace quilm::packs {

namespace fs = std::filesystem;

namespace {

// The regular file at `path` when it has exactly `size` bytes (checked before anything is read).
std::optional<std::string> read_file_of_size(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == size) {
    std::string bytes(size, '\0');
    std::size_t filled = 0;
    bool failed = false;
    while (filled < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = true;  // shrank while being read, or a read error
        break;
      }
      filled += static_cast<std::size_t>(n);
    }
    if (!failed) out = std::move(bytes);
  }
  ::close(fd);
  return out;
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
    const auto bytes = read_file_of_size(downloads / entry.file_name, file.size);
    if (bytes && bytes_match_pack_entry(*bytes, file) && write_file_atomic(*target, *bytes)) {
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
