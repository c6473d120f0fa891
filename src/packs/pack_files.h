#pragma once
// Pack files on disk: where a pack path goes in the Minecraft folders, whether a file there (or a
// download) is the one the manifest names, the manual-download entry, and writes that never leave a
// partly written target.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "packs/pack.h"

namespace quilm::packs {

// Categories of pack paths, passed on to client_content_dir.
inline constexpr std::string_view kCategoryMod = "mod";
inline constexpr std::string_view kCategoryShader = "shader";
inline constexpr std::string_view kCategoryResourcePack = "resource-pack";

struct PackPath {
  std::string_view category;
  std::string_view file_name;  // a slice of the path
};

// "mods/x.jar" -> {"mod", "x.jar"}; likewise "shaderpacks/" ("shader") and "resourcepacks/"
// ("resource-pack"), folder names exact. Refused (none): no "/", another folder, a file name that is
// empty or ".", or holds "/", "\", ".." or a NUL.
std::optional<PackPath> split_pack_path(std::string_view path);

// The path's file in the user's Minecraft folder for its category; none when the path is refused or the
// folder cannot be named.
std::optional<std::filesystem::path> pack_file_target(std::string_view path);

// The same for the regular file at `target`: its size from the file system first, then its digest read
// in pieces. Anything unreadable (a missing file, a folder) is no match.
bool file_matches_pack_entry(const std::filesystem::path& target, const PackFile& file);

// The entry the user is shown for a file without a usable source: its name, the file name of its path,
// its CurseForge page, else its Modrinth project page, and its target folder as text.
ManualDownload manual_download_entry(const PackFile& file);

// A file written under a temporary name beside its target and renamed onto it at the end. The
// temporary name is the target's name, a random part and ".quilm-part", created exclusively (an
// existing file or link of that name is never written through); it is removed again when the write
// does not complete. Errors are the operating system's texts, "No parent folder" for a target without one.
class AtomicFile {
 public:
  // Creates the target's folder and its missing ancestors, then the temporary file.
  static std::expected<AtomicFile, std::string> create(const std::filesystem::path& target);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();  // removes the temporary file unless committed

  std::expected<void, std::string> write(std::string_view bytes);
  // Closes the temporary file and renames it onto the target, replacing what was there.
  std::expected<void, std::string> commit();

  const std::filesystem::path& temporary_path() const { return temporary_; }

 private:
  AtomicFile(int fd, std::filesystem::path target, std::filesystem::path temporary);
  void discard();

  int fd_ = -1;
  std::filesystem::path target_;
  std::filesystem::path temporary_;
};

// All of `bytes` as the new content of `target`, through an AtomicFile.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Bytes streamed towards a pack file's target, piece by piece (a bundle entry, a download copied into
// place): written through an AtomicFile, made with the first piece, while their size and SHA-512 are
// taken. The target is replaced only by exactly `file.size` bytes whose SHA-512 equals `file.sha512`
// (letter case ignored); nothing past that size is written or hashed.
class PackFileWrite {
 public:
  PackFileWrite(std::filesystem::path target, const PackFile& file);

  // Takes the next piece. A failed write is kept for finish(); the bytes are still measured and hashed.
  void add(std::string_view piece);
  // true: the target holds the file now; false: the bytes were not the file's and the target is as it
  // was; the error: they were, but writing them failed (the operating system's text).
  std::expected<bool, std::string> finish();

 private:
  bool open();  // the temporary file, made once; false after a failure

  std::filesystem::path target_;
  std::uint64_t expected_size_;
  std::string expected_sha512_;
  std::optional<AtomicFile> out_;
  std::optional<std::string> write_error_;
  base::Sha512 digest_;
  std::uint64_t size_ = 0;
};

}  // namespace quilm::packs
