#include "packs/mod_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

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
  static std::mutex mutex;
  return mutex;
}

// A plain name inside the folder: a record edited by hand never reaches a file elsewhere.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name != kModFilesRecord &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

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

}  // namespace

std::optional<std::string> file_sha512(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto digest = base::sha512_of_fd(fd);
  ::close(fd);
  if (!digest) return std::nullopt;
  return std::move(digest->hex);
}

void replace_older_mod_file(const fs::path& folder, std::string_view mod_id, std::string_view file_name,
                            std::string_view sha512) {
  std::lock_guard lock(record_mutex());
  const fs::path record_path = folder / kModFilesRecord;
  nlohmann::json record = read_record(record_path);
  const std::string key(mod_id);
  if (const auto found = record.find(key); found != record.end()) {
    const auto old_name = recorded_text(*found, "file");
    const auto old_sha512 = recorded_text(*found, "sha512");
    if (old_name && old_sha512 && *old_name != file_name && is_plain_file_name(*old_name)) {
      const fs::path old_path = folder / *old_name;
      std::error_code ec;
      if (fs::symlink_status(old_path, ec).type() == fs::file_type::regular) {
        const auto digest = file_sha512(old_path);
        if (digest && base::hex_digest_equal(*digest, *old_sha512)) fs::remove(old_path, ec);
      }
    }
  }
  record[key] = {{"file", std::string(file_name)}, {"sha512", std::string(sha512)}};
  (void)write_file_atomic(record_path, record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace quilm::packs
