#pragma once
// Archives made at test time with libarchive's writers and liblzma: tar (pax), xz streams, zip.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::testing {

struct TarMember {
  enum class Kind { file, folder, symlink, hard_link };
  Kind kind = Kind::file;
  std::string path;
  std::string data;  // a file's contents, or the link's destination
  unsigned mode = 0644;
  std::int64_t mtime = 1'700'000'000;
};

TarMember tar_file(std::string path, std::string data, unsigned mode = 0644);
TarMember tar_folder(std::string path, unsigned mode = 0755);
TarMember tar_symlink(std::string path, std::string destination);
TarMember tar_hard_link(std::string path, std::string source);

// A tar archive (pax format: long and non-ASCII names go into extension records) of the members, as
// given: paths are not cleaned.
std::string make_tar(const std::vector<TarMember>& members);

// A tar of `before`, then a member `name` whose header declares `declared` bytes while only `present`
// random bytes follow (no end blocks): an archive bomb's header, or an archive cut inside a file.
std::string forged_tar(const std::vector<TarMember>& before, const std::string& name, std::uint64_t declared,
                       std::size_t present);

// One xz stream of `data` (CRC64 check) at `preset`.
std::string xz(std::string_view data, std::uint32_t preset = 1);

struct ZipMember {
  std::string name;
  std::string data;
  bool deflate = true;  // else stored
};

std::string make_zip(const std::vector<ZipMember>& members);

// Bytes with no pattern to compress (fixed seed).
std::string random_bytes(std::size_t size, std::uint32_t seed = 1);

}  // namespace quilm::testing
