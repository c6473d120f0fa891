/*
 * Finds per-user folders and names from environment variables, the user-dirs.dirs file, the
 * password database and /proc. Nothing is cached, created or checked for existence, so a returned
 * folder may not be there yet.
 */
#include "platform/app_dirs.h"

#include <cstdlib>
#include <fstream>
#include <string_view>

#include <pwd.h>
#include <unistd.h>

namespace quilm::platform {
namespace {

// An empty variable counts as unset; otherwise it would produce a path relative to the working
// directory.
std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Reads one "XDG_..._DIR=\"$HOME/...\"" line of user-dirs.dirs.
std::optional<std::filesystem::path> user_dir_entry(const std::filesystem::path& file, std::string_view key,
                                                    const std::filesystem::path& home) {
  // A file that cannot be opened yields no lines, so the result is nullopt and downloads_dir()
  // falls back.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The '=' must follow the key directly, so a longer name with the same beginning does not
    // match. The size test keeps that index in range.
    if (line.rfind(key, 0) != 0 || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // For "$HOME/Files" and home /home/u, substr(5) is "/Files" and relative_path() drops its
    // slash. Appending an absolute path would replace home instead.
    if (value.rfind("$HOME", 0) == 0) return home / std::filesystem::path(value.substr(5)).relative_path();
    // Any other relative value is passed over and the search goes on.
    if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  auto home = env_nonempty("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(*home);
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
  if (auto xdg = env_nonempty("XDG_DATA_HOME")) return std::filesystem::path(*xdg);
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data_dir() {
  if (auto xdg = env_nonempty("XDG_CACHE_HOME")) return std::filesystem::path(*xdg);
  if (auto home = home_dir()) return *home / ".cache";
  return std::nullopt;
}

std::optional<std::filesystem::path> downloads_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  std::filesystem::path config = env_nonempty("XDG_CONFIG_HOME").value_or((*home / ".config").string());
  if (auto dir = user_dir_entry(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR", *home)) return dir;
  return *home / "Downloads";
}

std::optional<std::string> login_name() {
  // Goes by the effective user id, not by $USER. The name is copied because getpwuid() reuses its
  // buffer.
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr) return std::string(pw->pw_name);
  return std::nullopt;
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  // The error_code overload reports an unreadable link without throwing.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace quilm::platform
