#include "updater/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "base/libarchive_reader.h"
#include "base/os_error.h"
#include "updater/install_dir.h"
#include "updater/place_file.h"
#include "updater/xz_source.h"

namespace quilm::updater {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;
using Outcome = std::expected<void, std::string>;

// ---- stored paths ----

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The message of the first offending component of a stored path, none when every one passes. The
// Windows rules stay as data: "/" and "\" both separate; a drive letter with its colon, and any leading
// separator (a root, a network share, a verbatim or device prefix) make the path absolute.
std::optional<std::string> path_problem(std::string_view stored) {
  const bool drive = stored.size() >= 2 && is_ascii_letter(stored[0]) && stored[1] == ':';
  if (drive || (!stored.empty() && is_separator(stored[0])))
    return fmt::format("Absolute path in tar entry rejected: {}", stored);
  std::size_t start = 0;
  while (start <= stored.size()) {
    std::size_t end = start;
    while (end < stored.size() && !is_separator(stored[end])) ++end;
    if (stored.substr(start, end - start) == "..")
      return fmt::format("Path traversal detected in tar entry: {}", stored);
    start = end + 1;
  }
  return std::nullopt;
}

// The components written on this platform: split at "/" ("\" is a name byte here), without the empty
// and "." ones.
std::vector<std::string_view> write_parts(std::string_view stored) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= stored.size()) {
    const std::size_t end = std::min(stored.find('/', start), stored.size());
    const auto part = stored.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// The install folder joined with a stored path, as messages show it.
std::string joined(const std::string& base, std::string_view stored) {
  std::string out = base;
  if (!out.empty() && out.back() != '/') out += '/';
  out += stored;
  return out;
}

// The folder part of a stored path ("" when it has none), trailing separators ignored.
std::string_view stored_parent(std::string_view stored) {
  while (!stored.empty() && stored.back() == '/') stored.remove_suffix(1);
  const auto slash = stored.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : stored.substr(0, slash);
}

std::string os_text(int error) { return base::os_error_text(error); }

// The process's file mode creation mask, read without changing it (umask(2) would, for every thread);
// 022 where /proc cannot tell.
mode_t process_umask() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 022;
  mode_t mask = 022;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value & 0777);
      break;
    }
  }
  std::fclose(status);
  return mask;
}

// ---- one extraction ----

// The decoded stream as the tar reader reads it; its first block is taken early, to tell an empty
// stream (no entries) from one the reader does not recognise.
struct Decoded {
  XzSource& xz;
  const void* first = nullptr;
  std::ptrdiff_t first_size = 0;
  bool first_taken = false;
};

la_ssize_t read_decoded(archive* reader, void* data, const void** block) {
  auto* input = static_cast<Decoded*>(data);
  if (!input->first_taken) {
    input->first_taken = true;
    *block = input->first;
    return input->first_size;
  }
  const std::ptrdiff_t size = input->xz.next(block);
  if (size < 0) archive_set_error(reader, EIO, "%s", input->xz.error().c_str());
  return size;
}

// The decoder's failure where there is one (the tar reader may put its own words over it), else the
// reader's.
std::string read_error(const base::LibarchiveReader& reader, const XzSource& xz) {
  return xz.error().empty() ? reader.error_text() : xz.error();
}

struct Folder {
  std::string relative;  // below the install folder, as written
  std::size_t depth;
  std::string target;
  mode_t mode;
  std::optional<timespec> mtime;
};

std::optional<timespec> entry_mtime(archive_entry* entry) {
  if (!archive_entry_mtime_is_set(entry)) return std::nullopt;
  return timespec{.tv_sec = archive_entry_mtime(entry), .tv_nsec = archive_entry_mtime_nsec(entry)};
}

class Extraction {
 public:
  Extraction(const base::LibarchiveReader& reader, const XzSource& xz, const fs::path& install_dir,
             const ExtractLimits& limits, NewNameLog new_names)
      : reader_(reader),
        xz_(xz),
        dir_(install_dir, std::move(new_names)),
        base_(install_dir.string()),
        limits_(limits),
        umask_(process_umask()) {}

  Outcome run() {
    Outcome outcome = entries();
    // Folder modes come last, also after a failure: entries written so far keep the modes they asked for.
    Outcome folders = settle_folders();
    return outcome ? folders : outcome;
  }

 private:
  archive* reader() const { return reader_.get(); }

  // The entry's path could not be read as text (a pax path that is no UTF-8, say).
  bool path_unreadable(archive_entry* entry) const {
    return archive_entry_pathname(entry) == nullptr || reader_.error_text().starts_with("Pathname can't be converted");
  }
  std::string reader_error() const { return read_error(reader_, xz_); }

  Outcome entries() {
    for (;;) {
      archive_entry* entry = nullptr;
      const int status = archive_read_next_header(reader(), &entry);
      if (status == ARCHIVE_EOF) return {};
      if (status == ARCHIVE_WARN && path_unreadable(entry))
        return std::unexpected(fmt::format("Invalid entry path: {}", reader_error()));
      if (status != ARCHIVE_OK) return std::unexpected(fmt::format("Archive entry error: {}", reader_error()));
      if (++entries_ > limits_.max_entries)
        return std::unexpected(
            fmt::format("Archive entry error: archive holds more than {} entries", limits_.max_entries));
      if (auto written = write_entry(entry); !written) return written;
    }
  }

  Outcome write_entry(archive_entry* entry) {
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr) return std::unexpected(fmt::format("Invalid entry path: {}", reader_error()));
    const std::string_view stored = path;
    if (auto problem = path_problem(stored)) return std::unexpected(std::move(*problem));
    const std::string target = joined(base_, stored);
    const auto parts = write_parts(stored);

    const char* hard_link = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    const bool is_file = hard_link == nullptr && type != AE_IFDIR && type != AE_IFLNK;
    if (is_file) {
      const std::uint64_t size = std::max<la_int64_t>(archive_entry_size(entry), 0);
      if (size > limits_.max_total_bytes - total_bytes_)
        return std::unexpected(fmt::format("Extract failed for {}: archive unpacks to more than {} bytes", target,
                                           limits_.max_total_bytes));
      total_bytes_ += size;
    }

    auto parent = dir_.parent_of(parts);
    if (!parent) {
      if (parent.error().outside)
        return std::unexpected(fmt::format("Tar entry resolves outside install dir: {}", target));
      return std::unexpected(fmt::format("Create dir failed for {}: {}", joined(base_, stored_parent(stored)),
                                         os_text(parent.error().error)));
    }
    const std::string name = parts.empty() ? std::string(".") : std::string(parts.back());
    const std::string relative = join_parts(parts);
    const Place place{*parent, name, relative, stored, target};
    if (hard_link != nullptr) return write_hard_link(place, hard_link);
    // "." or "./": the install folder itself keeps its mode and time.
    if (type == AE_IFDIR && parts.empty()) return {};
    if (type == AE_IFDIR) return write_folder(place, relative, parts.size(), entry);
    if (type == AE_IFLNK) return write_symlink(place, entry);
    return write_file(place, entry);
  }

  // Where an entry goes: its folder (reached beneath the install folder) and its final name there.
  struct Place {
    int folder;
    const std::string& name;
    const std::string& relative;  // below the install folder
    std::string_view stored;
    const std::string& target;
  };

  Outcome failed(const Place& place, std::string_view text) const {
    return std::unexpected(fmt::format("Extract failed for {}: {}", place.target, text));
  }

  Outcome outside(std::string_view path) const {
    return std::unexpected(fmt::format("Tar entry resolves outside install dir: {}", path));
  }

  Outcome write_folder(const Place& place, std::string relative, std::size_t depth, archive_entry* entry) {
    dir_.note_if_new(place.folder, place.name.c_str(), relative);
    int made = ::mkdirat(place.folder, place.name.c_str(), 0700) == 0 ? 0 : errno;
    if (made != 0 && made != EEXIST)
      return failed(place, fmt::format("{} when creating dir {}", os_text(made), place.target));
    auto folder = dir_.reach(relative, O_RDONLY | O_DIRECTORY);
    if (!folder) {
      if (folder.error().outside) return outside(place.target);
      const int error = made == EEXIST ? EEXIST : folder.error().error;
      return failed(place, fmt::format("{} when creating dir {}", os_text(error), place.target));
    }
    // Owner rwx while entries go in (a 0555 folder would refuse its own files); the archive's mode last.
    struct stat info {};
    if (::fstat(folder->get(), &info) != 0)
      return failed(place, fmt::format("{} when getting mode for {}", os_text(errno), place.target));
    if ((info.st_mode & S_IRWXU) != S_IRWXU && ::fchmod(folder->get(), (info.st_mode & 07777) | S_IRWXU) != 0)
      return failed(place, fmt::format("failed to set permissions to {:o} for `{}`", (info.st_mode & 07777) | S_IRWXU,
                                       place.target));
    folders_.push_back({std::move(relative), depth, place.target, mode_of(entry), entry_mtime(entry)});
    return {};
  }

  // The entry's permission bits through the umask, never set-id or sticky.
  mode_t mode_of(archive_entry* entry) const { return archive_entry_perm(entry) & 0777u & ~umask_; }

  // Written under a temporary name beside the target and renamed over it once complete: a failure, or
  // the end of the process, never leaves a part of it at the target.
  Outcome write_file(const Place& place, archive_entry* entry) {
    const mode_t mode = mode_of(entry);
    std::optional<std::string> failure;
    dir_.note_if_new(place.folder, place.name.c_str(), place.relative);
    const int error = replace_by_rename(place.folder, place.name.c_str(), [&](const char* temp) {
      UniqueFd file(::openat(place.folder, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!file || !copy_data(file.get(), archive_entry_size(entry))) return EIO;
      if (const auto mtime = entry_mtime(entry)) {
        const timespec times[2] = {*mtime, *mtime};
        if (::futimens(file.get(), times) != 0) {
          failure = fmt::format("failed to set mtime for `{}`", place.target);
          return errno;
        }
      }
      if (::fchmod(file.get(), mode) != 0) {
        failure = fmt::format("failed to set permissions to {:o} for `{}`", mode, place.target);
        return errno;
      }
      return 0;
    });
    if (error == 0) return {};
    return failed(place, failure.value_or(fmt::format("failed to unpack `{}` into `{}`", place.stored, place.target)));
  }

  // The entry's data into `file`; gaps between the reader's blocks (sparse entries) stay holes.
  bool copy_data(int file, la_int64_t size) {
    off_t position = 0;
    for (;;) {
      const void* block = nullptr;
      std::size_t length = 0;
      la_int64_t offset = 0;
      const int status = archive_read_data_block(reader(), &block, &length, &offset);
      if (status == ARCHIVE_EOF) break;
      if (status != ARCHIVE_OK) return false;
      if (offset != position && ::lseek(file, offset, SEEK_SET) < 0) return false;
      position = offset;
      const char* bytes = static_cast<const char*>(block);
      while (length > 0) {
        const ssize_t wrote = ::write(file, bytes, length);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        bytes += wrote;
        length -= static_cast<std::size_t>(wrote);
        position += wrote;
      }
    }
    return position >= size || ::ftruncate(file, size) == 0;
  }

  Outcome write_symlink(const Place& place, archive_entry* entry) {
    const char* destination = archive_entry_symlink(entry);
    if (destination == nullptr || *destination == '\0')
      return failed(place, fmt::format("symlink destination for {} is empty", place.stored));
    // The stored destination unchanged: later entries are never written through it.
    dir_.note_if_new(place.folder, place.name.c_str(), place.relative);
    const int error = replace_by_rename(place.folder, place.name.c_str(), [&](const char* temp) {
      return ::symlinkat(destination, place.folder, temp) == 0 ? 0 : errno;
    });
    if (error != 0)
      return failed(place, fmt::format("{} when symlinking {} to {}", os_text(error), destination, place.target));
    if (const auto mtime = entry_mtime(entry)) {
      const timespec times[2] = {*mtime, *mtime};
      ::utimensat(place.folder, place.name.c_str(), times, AT_SYMLINK_NOFOLLOW);  // the link's own time, at best
    }
    return {};
  }

  Outcome write_hard_link(const Place& place, std::string_view link_name) {
    if (link_name.empty())
      return failed(place, fmt::format("hard link listed for {} but no link name found", place.stored));
    if (auto problem = path_problem(link_name)) return std::unexpected(std::move(*problem));
    const std::string source = joined(base_, link_name);
    const auto source_parts = write_parts(link_name);
    const auto link_failed = [&](int error) {
      return failed(place, fmt::format("{} when hard linking {} to {}", os_text(error), source, place.target));
    };
    const std::string source_folder =
        join_parts(std::span(source_parts).first(source_parts.empty() ? 0 : source_parts.size() - 1));
    auto folder = dir_.reach(source_folder, O_PATH | O_DIRECTORY);
    if (!folder) return folder.error().outside ? outside(source) : link_failed(folder.error().error);
    const std::string source_name = source_parts.empty() ? std::string(".") : std::string(source_parts.back());

    // A link onto the file itself is already there (unlinking first would lose the file).
    struct stat from {
    }, to{};
    if (::fstatat(folder->get(), source_name.c_str(), &from, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstatat(place.folder, place.name.c_str(), &to, AT_SYMLINK_NOFOLLOW) == 0 && from.st_dev == to.st_dev &&
        from.st_ino == to.st_ino)
      return {};
    dir_.note_if_new(place.folder, place.name.c_str(), place.relative);
    const int error = replace_by_rename(place.folder, place.name.c_str(), [&](const char* temp) {
      return ::linkat(folder->get(), source_name.c_str(), place.folder, temp, 0) == 0 ? 0 : errno;
    });
    if (error != 0) return link_failed(error);
    return {};
  }

  // Sets the folders' modes and times, deepest first so each parent stays open until its children are done.
  Outcome settle_folders() {
    std::stable_sort(folders_.begin(), folders_.end(),
                     [](const Folder& a, const Folder& b) { return a.depth > b.depth; });
    Outcome outcome;
    for (const auto& folder : folders_) {
      const auto mode_failed = [&] {
        return std::unexpected(fmt::format("Extract failed for {}: failed to set permissions to {:o} for `{}`",
                                           folder.target, folder.mode, folder.target));
      };
      auto fd = dir_.reach(folder.relative, O_RDONLY | O_DIRECTORY);
      if (!fd) {
        if (outcome) outcome = mode_failed();
        continue;
      }
      if (folder.mtime) {
        const timespec times[2] = {*folder.mtime, *folder.mtime};
        ::futimens(fd->get(), times);
      }
      if (::fchmod(fd->get(), folder.mode) != 0 && outcome) outcome = mode_failed();
    }
    folders_.clear();
    return outcome;
  }

  const base::LibarchiveReader& reader_;
  const XzSource& xz_;
  InstallDir dir_;
  std::string base_;
  ExtractLimits limits_;
  mode_t umask_;
  std::uint64_t entries_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::vector<Folder> folders_;
};

}  // namespace

std::expected<void, std::string> extract_tar_xz_fd(int fd, const fs::path& install_dir, const ExtractLimits& limits,
                                                   NewNameLog new_names) {
  XzSource xz(fd, limits.decoder_memory);
  Decoded input{xz};
  input.first_size = xz.next(&input.first);
  if (input.first_size < 0) return std::unexpected(fmt::format("Archive entry error: {}", xz.error()));
  if (input.first_size == 0) return {};  // an empty stream holds no entries
  base::LibarchiveReader reader;
  archive_read_support_format_tar(reader.get());
  if (archive_read_open(reader.get(), &input, nullptr, read_decoded, nullptr) != ARCHIVE_OK)
    return std::unexpected(fmt::format("Archive entry error: {}", read_error(reader, xz)));
  return Extraction(reader, xz, install_dir, limits, std::move(new_names)).run();
}

std::expected<void, std::string> extract_tar_checked(const fs::path& archive, const fs::path& install_dir,
                                                     NewNameLog new_names) {
  UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(fmt::format("Open temp archive failed: {}", base::last_os_error_text()));
  return extract_tar_xz_fd(file.get(), install_dir, {}, std::move(new_names));
}

}  // namespace quilm::updater
