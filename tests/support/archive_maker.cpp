/*
 * Builds archives in memory for tests. Tar and zip share one writer routine that sets the format,
 * lets a callback add the members and collects libarchive's output in a string through a write
 * callback. The forged tar starts as a valid one and is then patched byte by byte, since the
 * library would not write a header that disagrees with its data. Xz streams come straight from
 * liblzma, and the random bytes from a seeded generator, so they repeat from run to run.
 */
#include "support/archive_maker.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <lzma.h>

#include <random>
#include <stdexcept>

namespace quilm::testing {
namespace {

// Write callback for libarchive: out is the string passed to archive_write_open. Returning the
// full size tells the library that everything was taken.
la_ssize_t append(archive*, void* out, const void* bytes, std::size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), size);
  return static_cast<la_ssize_t>(size);
}

// Libarchive's failure codes are negative and grow more severe downwards, so warnings pass and
// only failed or fatal results throw.
void check(archive* a, int status) {
  if (status < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
}

template <typename AddEntries>
std::string write_archive(int (*set_format)(archive*), AddEntries&& add) {
  std::string out;
  archive* a = archive_write_new();
  check(a, set_format(a));
  // Keeps the last block from being padded to the full block size, so the string ends where the
  // format itself ends.
  check(a, archive_write_set_bytes_in_last_block(a, 1));
  check(a, archive_write_open(a, &out, nullptr, append, nullptr));
  add(a);
  // Closing writes the archive's trailer through append, so it has to come before out is returned.
  check(a, archive_write_close(a));
  archive_write_free(a);
  return out;
}

}  // namespace

TarMember tar_file(std::string path, std::string data, unsigned mode) {
  return {.kind = TarMember::Kind::file, .path = std::move(path), .data = std::move(data), .mode = mode};
}
TarMember tar_folder(std::string path, unsigned mode) {
  return {.kind = TarMember::Kind::folder, .path = std::move(path), .mode = mode};
}
// A link has no contents, so data carries its destination instead.
TarMember tar_symlink(std::string path, std::string destination) {
  return {.kind = TarMember::Kind::symlink, .path = std::move(path), .data = std::move(destination), .mode = 0777};
}
TarMember tar_hard_link(std::string path, std::string source) {
  return {.kind = TarMember::Kind::hard_link, .path = std::move(path), .data = std::move(source)};
}

std::string make_tar(const std::vector<TarMember>& members) {
  return write_archive(archive_write_set_format_pax_restricted, [&](archive* a) {
    for (const auto& m : members) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, m.path.c_str());
      archive_entry_set_mtime(e, m.mtime, 0);
      archive_entry_set_perm(e, m.mode);
      switch (m.kind) {
        case TarMember::Kind::file:
          archive_entry_set_filetype(e, AE_IFREG);
          // The header is written ahead of the data and has to declare its length.
          archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
          break;
        case TarMember::Kind::folder:
          archive_entry_set_filetype(e, AE_IFDIR);
          break;
        case TarMember::Kind::symlink:
          archive_entry_set_filetype(e, AE_IFLNK);
          archive_entry_set_symlink(e, m.data.c_str());
          break;
        // Tar marks a hard link by the name of its target, not by a file type of its own, and no
        // contents follow it.
        case TarMember::Kind::hard_link:
          archive_entry_set_filetype(e, AE_IFREG);
          archive_entry_set_hardlink(e, m.data.c_str());
          break;
      }
      check(a, archive_write_header(a, e));
      if (m.kind == TarMember::Kind::file && !m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
      archive_entry_free(e);
    }
  });
}

// Adds the member empty, so its header is followed directly by the end blocks, then rewrites the
// size, repairs the checksum and swaps the end blocks for random bytes.
std::string forged_tar(const std::vector<TarMember>& before, const std::string& name, std::uint64_t declared,
                       std::size_t present) {
  std::vector<TarMember> members = before;
  members.push_back(tar_file(name, ""));
  std::string tar = make_tar(members);
  // The last member's header: the one ustar header that names it (names this short need no pax record).
  const std::size_t header = tar.rfind(name) / 512 * 512;
  // The size field starts at byte 124 and holds 11 octal digits: 1 GiB becomes 10000000000. The
  // declared size must stay below 8 GiB, because a twelfth digit would shift the rest of the
  // header.
  tar.replace(header + 124, 11, fmt::format("{:011o}", declared));
  // The checksum is defined as the byte sum with its own eight bytes counted as spaces, so they
  // are blanked before adding up.
  std::fill_n(tar.begin() + static_cast<std::ptrdiff_t>(header) + 148, 8, ' ');
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[header + i]);
  // Six octal digits are enough, as 512 bytes of 255 sum to 130560, or 377000 in octal. A zero
  // byte follows, and the eighth byte keeps its space.
  tar.replace(header + 148, 7, fmt::format("{:06o}", sum) + '\0');
  tar.resize(header + 512);
  return tar + random_bytes(present);
}

std::string xz(std::string_view data, std::uint32_t preset) {
  // The bound is liblzma's worst case for this input size, so data that does not compress still
  // fits; the string is cut to the used length afterwards.
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t used = 0;
  const lzma_ret status =
      lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                              data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &used, out.size());
  if (status != LZMA_OK) throw std::runtime_error("xz encoding failed");
  out.resize(used);
  return out;
}

std::string make_zip(const std::vector<ZipMember>& members) {
  return write_archive(archive_write_set_format_zip, [&](archive* a) {
    for (const auto& m : members) {
      // The compression setting applies to entries started after it, so it is chosen before each
      // header and can differ between members.
      check(a, m.deflate ? archive_write_zip_set_compression_deflate(a) : archive_write_zip_set_compression_store(a));
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, m.name.c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
      check(a, archive_write_header(a, e));
      if (!m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
      archive_entry_free(e);
    }
  });
}

// Each 64-bit word fills eight bytes, lowest first, so the result does not depend on the machine's
// byte order. For a size of 10, the second word supplies only two bytes. With the same seed, a
// shorter result is a prefix of a longer one.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = gen();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = static_cast<char>(word >> (8 * j));
  }
  return out;
}

}  // namespace quilm::testing
