/*
 * Finds one named entry in a zip archive and pushes its data to a sink block by block. The path
 * variant opens the file and lends its descriptor to the descriptor variant, which walks the
 * headers and hands the matching entry to the streaming loop. The size cap is applied to the
 * declared size first and then to the bytes delivered. Pieces the sink has taken are not recalled
 * when a later block fails.
 */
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

// How much of the archive file one read takes.
constexpr std::size_t kReadBlock = 1024 * 1024;

// libarchive's own blocks, handed on without a copy.
std::expected<std::uint64_t, std::string> stream_entry_data(const LibarchiveReader& reader, std::string_view name,
                                                            std::uint64_t max_bytes, const ZipEntrySink& sink) {
  // Serves as both the byte count and the offset expected of the next block. It never exceeds
  // `max_bytes`, so the subtraction below cannot wrap.
  std::uint64_t delivered = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(reader.get(), &block, &size, &offset);
    if (status == ARCHIVE_EOF) return delivered;
    // A failed size or CRC check comes as a warning with the entry's last block.
    if (status != ARCHIVE_OK)
      return std::unexpected(fmt::format("Zip entry {} is damaged: {}", name, reader.error_text()));
    // Zip entries have no holes: every block starts where the last one ended.
    if (offset < 0 || static_cast<std::uint64_t>(offset) != delivered)
      return std::unexpected(fmt::format("Zip entry {} is damaged: a block out of order", name));
    // Comparing with the room left avoids overflow in a sum. With a cap of 10 and 8 delivered, a
    // block of 3 is refused before the sink sees it.
    if (size > max_bytes - delivered)
      return std::unexpected(fmt::format("Zip entry {} holds more than {} bytes", name, max_bytes));
    if (size == 0) continue;
    // The block belongs to libarchive and lasts only until the next read, so a sink must copy what
    // it keeps.
    if (auto taken = sink(std::string_view(static_cast<const char*>(block), size)); !taken)
      return std::unexpected(std::move(taken.error()));
    delivered += size;
  }
}

}  // namespace

std::expected<std::uint64_t, std::string> read_zip_entry_fd(int fd, std::string_view name, std::uint64_t max_bytes,
                                                             const ZipEntrySink& sink) {
  LibarchiveReader reader;
  archive* a = reader.get();
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_fd(a, fd, kReadBlock) != ARCHIVE_OK)
    return std::unexpected(fmt::format("Zip read error: {}", reader.error_text()));
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) return std::unexpected(fmt::format("Zip archive has no entry {}", name));
    // libarchive's failure codes lie below ARCHIVE_WARN, so an entry whose header gives only a
    // warning is still considered.
    if (status < ARCHIVE_WARN) return std::unexpected(fmt::format("Zip read error: {}", reader.error_text()));
    const char* path = archive_entry_pathname(entry);
    // The null test must precede the comparison, which builds a string_view from `path`.
    // Directories and links of the same name are passed over.
    if (path == nullptr || path != name || archive_entry_filetype(entry) != AE_IFREG) continue;
    // An undeclared size counts as 0 and passes here; the running count in stream_entry_data then
    // enforces the cap.
    const std::uint64_t declared =
        archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    if (declared > max_bytes)
      return std::unexpected(
          fmt::format("Zip entry {} is too large ({} bytes; the limit is {})", name, declared, max_bytes));
    return stream_entry_data(reader, name, max_bytes, sink);
  }
}

std::expected<std::uint64_t, std::string> read_zip_entry(const std::filesystem::path& zip, std::string_view name,
                                                          std::uint64_t max_bytes, const ZipEntrySink& sink) {
  const int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("Open zip failed: {}", last_os_error_text()));
  // The result is held so that the descriptor is closed after success and error alike.
  auto bytes = read_zip_entry_fd(fd, name, max_bytes, sink);
  ::close(fd);
  return bytes;
}

}  // namespace quilm::base
