/*
 * Maps manifest paths to places in the user's Minecraft folders and puts checked bytes there. Both
 * pack_file_target and manual_download_entry go through split_pack_path, so a refused path yields
 * no location. AtomicFile owns an open temporary file that commit renames onto the target;
 * write_file_atomic wraps it for content already in memory. PackFileWrite adds the size and digest
 * check: call add for the pieces in order, then finish once, which alone decides whether the
 * target changes.
 */
#include "packs/pack_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/os_error.h"
#include "base/random.h"
#include "client/content_dirs.h"
#include "packs/guarded_download.h"

namespace quilm::packs {

namespace fs = std::filesystem;

// Both results are views, so the text behind path must outlive file_name. The split is at the
// first slash: "mods/a/b.jar" gives the name "a/b.jar", which the second slash then refuses.
std::optional<PackPath> split_pack_path(std::string_view path) {
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view folder = path.substr(0, slash);
  const std::string_view name = path.substr(slash + 1);
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end before
  // the NUL.
  if (name.empty() || name == "." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      name.find("..") != std::string_view::npos)
    return std::nullopt;
  if (folder == "mods") return PackPath{kCategoryMod, name};
  if (folder == "shaderpacks") return PackPath{kCategoryShader, name};
  if (folder == "resourcepacks") return PackPath{kCategoryResourcePack, name};
  return std::nullopt;
}

std::optional<fs::path> pack_file_target(std::string_view path) {
  const auto parts = split_pack_path(path);
  if (!parts) return std::nullopt;
  auto folder = client::client_content_dir("minecraft", parts->category);
  if (!folder) return std::nullopt;
  return *folder / parts->file_name;
}

bool file_matches_pack_entry(const fs::path& target, const PackFile& file) {
  // Size and digest are both taken through this one descriptor, so they describe the same file
  // even if the path is replaced meanwhile.
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool match = false;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == file.size) {
    const auto digest = base::sha512_of_fd(fd, file.size);  // none when it grew while being read
    match = digest && digest->bytes == file.size && base::hex_digest_equal(digest->hex, file.sha512);
  }
  ::close(fd);
  return match;
}

// Each field is filled on its own: a refused path leaves file name and folder empty, but the name
// and page are still given.
ManualDownload manual_download_entry(const PackFile& file) {
  ManualDownload entry;
  entry.name = file.name;
  if (auto parts = split_pack_path(file.path)) entry.file_name = std::string(parts->file_name);
  if (file.curseforge) {
    entry.page = file.curseforge->page;
  } else if (file.modrinth) {
    entry.page = std::string(kModrinthProjectPagePrefix) + file.modrinth->project;
  }
  if (auto target = pack_file_target(file.path); target && target->has_parent_path()) {
    entry.folder = target->parent_path().string();
  }
  return entry;
}

// ---- Atomic writes ------------------------------------------------------------------------------------

namespace {

// Eight random bytes as exactly 16 hex digits; the padding turns byte 7 into "07".
std::string random_part() {
  std::array<unsigned char, 8> bytes{};
  base::fill_random(bytes);
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace

std::expected<AtomicFile, std::string> AtomicFile::create(const fs::path& target) {
  // A bare "x.jar" has no parent and is refused, as is a path ending in a slash, which has no file
  // name.
  if (!target.has_parent_path() || !target.has_filename()) return std::unexpected("No parent folder");
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(base::os_error_text(ec));
  // Only a name that is already taken leads to another try, with a fresh random part. Attempts 0
  // to 8 give at most nine names; other errors end the loop at once.
  for (int attempt = 0;; ++attempt) {
    // The temporary file shares the target's folder so that the rename in commit stays within one
    // directory.
    fs::path temporary = parent / fmt::format("{}.{}.quilm-part", target.filename().string(), random_part());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return AtomicFile(fd, target, std::move(temporary));
    if (errno != EEXIST || attempt == 8) return std::unexpected(base::last_os_error_text());
  }
}

AtomicFile::AtomicFile(int fd, fs::path target, fs::path temporary)
    : fd_(fd), target_(std::move(target)), temporary_(std::move(temporary)) {}

// discard acts on fd_ and temporary_, so the source must give up both. A moved-from path is not
// guaranteed to be empty, hence the exchange; otherwise the source's destructor could unlink the
// file now owned here.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, fs::path())) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is abandoned before the new one is taken over; the self-assignment test
    // keeps an object from discarding its own file.
    discard();
    fd_ = std::exchange(other.fd_, -1);
    target_ = std::move(other.target_);
    temporary_ = std::exchange(other.temporary_, fs::path());
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

// Can be called repeatedly, as each resource is reset when released. It also works after commit
// has closed the descriptor but failed to rename.
void AtomicFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temporary_.empty()) ::unlink(std::exchange(temporary_, fs::path()).c_str());
}

std::expected<void, std::string> AtomicFile::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(base::os_error_text(EBADF));
  // write may take fewer bytes than offered: if 4 of 10 are taken, the loop continues with the
  // other 6.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is taken before discard, whose close and unlink may change errno.
      auto error = base::last_os_error_text();
      discard();
      return std::unexpected(std::move(error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> AtomicFile::commit() {
  if (fd_ < 0) return std::unexpected(base::os_error_text(EBADF));
  // Closing comes before the rename because close can still report a write error, and at this
  // point the target is untouched. The descriptor is given up even when close fails, so it is
  // never closed twice.
  if (::close(std::exchange(fd_, -1)) != 0) {
    auto error = base::last_os_error_text();
    discard();
    return std::unexpected(std::move(error));
  }
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    auto error = base::last_os_error_text();
    discard();
    return std::unexpected(std::move(error));
  }
  // The temporary name no longer belongs to this object; clearing it keeps the destructor from
  // unlinking it.
  temporary_.clear();
  return {};
}

std::expected<void, std::string> write_file_atomic(const fs::path& target, std::string_view bytes) {
  auto file = AtomicFile::create(target);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write(bytes); !written) return written;
  return file->commit();
}

// Size and digest are copied, so the PackFile need not outlive this object.
PackFileWrite::PackFileWrite(fs::path target, const PackFile& file)
    : target_(std::move(target)), expected_size_(file.size), expected_sha512_(file.sha512) {}

void PackFileWrite::add(std::string_view piece) {
  if (size_ > expected_size_) return;  // already too long: no match
  // The oversized piece is counted but neither hashed nor written: with 10 expected, 8 then 5
  // bytes make size_ 13, later pieces are ignored and finish answers false.
  size_ += piece.size();
  if (size_ > expected_size_) return;
  digest_.update(piece);
  if (open()) {
    if (auto written = out_->write(piece); !written) write_error_ = std::move(written.error());
  }
}

bool PackFileWrite::open() {
  // Tested before out_, so after one failed write no further piece is written.
  if (write_error_) return false;
  if (out_) return true;
  auto created = AtomicFile::create(target_);
  if (!created) {
    write_error_ = std::move(created.error());
    return false;
  }
  out_.emplace(std::move(*created));
  return true;
}

std::expected<bool, std::string> PackFileWrite::finish() {
  // The bytes are judged before any write error, so wrong content answers false even if the disk
  // failed as well. Resetting out_ removes the temporary file.
  if (size_ != expected_size_ || !base::hex_digest_equal(digest_.final_hex(), expected_sha512_)) {
    out_.reset();
    return false;
  }
  if (!open()) return std::unexpected(std::move(*write_error_));  // an empty file still replaces its target
  if (auto committed = out_->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return true;
}

}  // namespace quilm::packs
