/*
 * Writes one mod's bytes into a folder and keeps a JSON record there of which file belongs to
 * which mod id. A placement reads the record, settles who holds the target name, writes the new
 * file, removes the mod's former file if it is unchanged, and saves the record last. One
 * process-wide mutex covers that whole sequence. The hash helper takes no lock and also serves
 * callers that compare a file on disk with a known digest.
 */
#include "packs/mod_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/file.h"
#include "base/json_decode.h"
#include "packs/pack_files.h"

namespace quilm::packs {
namespace {

namespace fs = std::filesystem;

// One record update at a time in this process: the mod sync and the server install may write one folder.
std::mutex& record_mutex() {
  // Initialised on first use, and once even when several threads get here together.
  static std::mutex mutex;
  return mutex;
}

// A plain name inside the folder: a record edited by hand never reaches a file elsewhere.
bool is_plain_file_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the search set; a view made from the bare literal would
  // end before it.
  return !name.empty() && name != "." && name != ".." && name != kModFilesRecord &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Gives an object on every path, since place_mod_file indexes the result by mod id and the JSON
// library throws when an array is indexed that way.
nlohmann::json read_record(const fs::path& path) {
  auto text = base::read_whole_file(path);
  if (!text) return nlohmann::json::object();
  auto record = base::json::parse_untrusted(*text);
  return record && record->is_object() ? std::move(*record) : nlohmann::json::object();
}

std::optional<std::string> recorded_text(const nlohmann::json& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::uint64_t> recorded_number(const nlohmann::json& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  const auto found = entry.find(key);
  // The parser stores non-negative integers as unsigned, so a negative, fractional or quoted
  // number counts as absent.
  if (found == entry.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

std::uint64_t mtime_ns(const struct stat& st) {
  // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

// The record's entry for a file as it stands now.
nlohmann::json entry_for(std::string_view file_name, std::string_view sha512, const struct stat& st) {
  return {{"file", std::string(file_name)},
          {"sha512", std::string(sha512)},
          {"size", static_cast<std::uint64_t>(st.st_size)},
          {"inode", static_cast<std::uint64_t>(st.st_ino)},
          {"mtime", mtime_ns(st)}};
}

// The file the entry names is still the one QUILM wrote: one name only, the recorded size, inode and
// modification time, then the recorded digest. An entry without them proves nothing.
bool still_as_written(const fs::path& path, const nlohmann::json& entry) {
  const auto sha512 = recorded_text(entry, "sha512");
  const auto size = recorded_number(entry, "size");
  const auto inode = recorded_number(entry, "inode");
  const auto mtime = recorded_number(entry, "mtime");
  if (!sha512 || !size || !inode || !mtime) return false;
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link put in the file's place fails the
  // regular-file test.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  if (static_cast<std::uint64_t>(st.st_size) != *size || st.st_ino != *inode || mtime_ns(st) != *mtime) return false;
  // Hashing reads the whole file, so it comes after the cheap metadata checks.
  const auto digest = file_sha512(path);
  return digest && base::hex_digest_equal(*digest, *sha512);
}

}  // namespace

std::optional<std::string> file_sha512(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto digest = base::sha512_of_fd(fd);
  ::close(fd);
  if (!digest) return std::nullopt;
  return std::move(digest->hex);
}

std::expected<void, std::string> place_mod_file(const fs::path& folder, std::string_view mod_id,
                                                std::string_view file_name, std::string_view bytes,
                                                std::string_view sha512) {
  // Held until return, because the record is read, changed and written back as a whole; two
  // overlapping placements could otherwise drop one another's entry.
  std::lock_guard lock(record_mutex());
  const fs::path record_path = folder / kModFilesRecord;
  nlohmann::json record = read_record(record_path);
  const std::string key(mod_id);

  std::optional<std::string> owner;
  // The mod's own entry wins when several entries name the file. With a.jar under both "b" and
  // "x", a call for "x" may note "b" first but ends with "x" as owner.
  for (const auto& [mod, entry] : record.items()) {
    if (recorded_text(entry, "file") == file_name) {
      owner = mod;
      if (mod == key) break;
    }
  }
  if (owner && *owner != key) return std::unexpected(fmt::format("{} belongs to {}", file_name, *owner));
  const fs::path target = folder / file_name;
  struct stat there {};
  // A name without an owner must be free. lstat also finds a dangling symbolic link, which counts
  // as taken.
  if (!owner && ::lstat(target.c_str(), &there) == 0)
    return std::unexpected(fmt::format("{} belongs to the user", file_name));

  // The new file is written before the old one is touched, so a failed write leaves the former
  // file and its entry as they were.
  if (auto written = write_file_atomic(target, bytes); !written)
    return std::unexpected("Failed to write mod file: " + written.error());
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return {};  // gone already: nothing to record

  // An update from a-1.jar to a-2.jar removes a-1.jar here; the same name again has just been
  // overwritten and must not be unlinked.
  if (const auto found = record.find(key); found != record.end()) {
    const auto old_name = recorded_text(*found, "file");
    if (old_name && *old_name != file_name && is_plain_file_name(*old_name)) {
      const fs::path old_path = folder / *old_name;
      if (still_as_written(old_path, *found)) ::unlink(old_path.c_str());
    }
  }
  // This replaces the former entry, so it has to follow the cleanup above, which still needs the
  // old name and identity.
  record[key] = entry_for(file_name, sha512, st);
  (void)write_file_atomic(record_path, record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  return {};
}

}  // namespace quilm::packs
