#include "base/zip_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "base/libarchive_reader.h"
#include "base/os_error.h"

namespace quilm::base {
namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

std::expected<std::string, std::string> read_entry_data(const LibarchiveReader& reader, std::string_view name,
                                                        std::uint64_t max_bytes, std::uint64_t declared) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, max_bytes)));
  char block[kReadBlock];
  for (;;) {
    // One byte past the cap is enough to know the entry is too large.
    const std::uint64_t wanted = std::min<std::uint64_t>(sizeof block, max_bytes + 1 - bytes.size());
    const la_ssize_t got = archive_read_data(reader.get(), block, static_cast<std::size_t>(wanted));
    if (got < 0) return std::unexpected(fmt::format("Zip entry {} is damaged: {}", name, reader.error_text()));
    if (got == 0) return bytes;
    bytes.append(block, static_cast<std::size_t>(got));
    if (bytes.size() > max_bytes)
      return std::unexpected(fmt::format("Zip entry {} holds more than {} bytes", name, max_bytes));
  }
}

}  // namespace

std::expected<std::string, std::string> read_zip_entry_fd(int fd, std::string_view name, std::uint64_t max_bytes) {
  LibarchiveReader reader;
  archive* a = reader.get();
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_fd(a, fd, kReadBlock) != ARCHIVE_OK)
    return std::unexpected(fmt::format("Zip read error: {}", reader.error_text()));
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) return std::unexpected(fmt::format("Zip archive has no entry {}", name));
    if (status < ARCHIVE_WARN) return std::unexpected(fmt::format("Zip read error: {}", reader.error_text()));
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr || path != name || archive_entry_filetype(entry) != AE_IFREG) continue;
    const std::uint64_t declared =
        archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    if (declared > max_bytes)
      return std::unexpected(
          fmt::format("Zip entry {} is too large ({} bytes; the limit is {})", name, declared, max_bytes));
    return read_entry_data(reader, name, max_bytes, declared);
  }
}

std::expected<std::string, std::string> read_zip_entry(const std::filesystem::path& zip, std::string_view name,
                                                       std::uint64_t max_bytes) {
  const int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("Open zip failed: {}", last_os_error_text()));
  auto bytes = read_zip_entry_fd(fd, name, max_bytes);
  ::close(fd);
  return bytes;
}

}  // namespace quilm::base
