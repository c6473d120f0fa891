#include "server/install_path.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/lower_case.h"
#include "platform/app_dirs.h"

namespace quilm::server {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 19> kSystemPathPrefixes = {
    "c:/windows", "c:/program files", "c:/program files (x86)", "c:/programdata", "c:/users/default",
    "c:/users/public", "/usr/bin", "/usr/sbin", "/usr/lib", "/bin", "/sbin", "/lib", "/etc", "/boot", "/proc",
    "/sys", "/dev", "/var/run", "/var/lib",
};

// Top-level folders refused themselves; what lies under them is judged by the other rules.
constexpr std::array<std::string_view, 8> kTopLevelFolders = {"/usr", "/var", "/opt", "/root",
                                                              "/run", "/home", "/srv", "/tmp"};

// Folders refused with everything under them, by whole components.
constexpr std::array<std::string_view, 8> kSystemTrees = {"/usr",       "/run",     "/var/lib",   "/var/run",
                                                          "/var/cache", "/var/log", "/var/spool", "/var/mail"};

// Where users' own folders live; the own one is allowed, the others are not.
constexpr std::array<std::string_view, 3> kProfileRoots = {"c:/users/", "/home/", "/root/"};

constexpr std::string_view kOtherProfile = "Install path cannot be inside another user's profile directory";

// Links followed at most this often while resolving (the kernel's own limit).
constexpr int kMaxLinkHops = 40;

// Backslashes as slashes, then the Unicode lower-case mapping.
std::string normalised_path(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return base::unicode_lower(slashed);
}

// The normalised path with empty and "." components dropped, so "/usr//bin" and "/./etc" read as
// "/usr/bin" and "/etc". A leading and a trailing slash are kept.
std::string collapsed_path(std::string_view path) {
  std::string out;
  if (path.starts_with('/')) out.push_back('/');
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!first) out.push_back('/');
      out.append(part);
      first = false;
    }
    start = end + 1;
  }
  if (path.size() > 1 && path.ends_with('/') && !out.ends_with('/')) out.push_back('/');
  return out;
}

// A collapsed path without its trailing slash ("/" stays "/").
std::string_view without_trailing_slash(std::string_view p) {
  if (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  return p;
}

// `p` is `folder` or lies under it, by whole components (both collapsed).
bool within(std::string_view p, std::string_view folder) {
  p = without_trailing_slash(p);
  return p.starts_with(folder) && (p.size() == folder.size() || p[folder.size()] == '/');
}

bool has_traversal(std::string_view p) {
  return p.find("/../") != std::string_view::npos || (p.size() >= 3 && p.ends_with("/..")) || p.starts_with("../");
}

// The user's own folders, as prefixes ending in a slash: by login name under each profile root, and the
// home folder as set and as resolved.
struct OwnFolders {
  std::vector<std::string> prefixes;
  std::vector<std::string> homes;  // the home folder itself, collapsed, without a trailing slash
};

OwnFolders own_folders() {
  OwnFolders own;
  if (auto user = platform::login_name()) {
    const std::string name = normalised_path(*user);
    own.prefixes.push_back(fmt::format("c:/users/{}/", name));
    own.prefixes.push_back(fmt::format("/home/{}/", name));
  }
  if (auto home = platform::home_dir()) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(*home, error);
    for (const auto& form : {home->string(), error ? home->string() : resolved.string()}) {
      std::string collapsed(without_trailing_slash(collapsed_path(normalised_path(form))));
      if (collapsed == "/") continue;
      own.prefixes.push_back(collapsed + "/");
      own.homes.push_back(std::move(collapsed));
    }
  }
  return own;
}

// Inside another user's profile: under one of the roots but under none of the own folders.
bool in_other_profile(std::string_view p, const OwnFolders& own) {
  const std::string_view bare = without_trailing_slash(p);
  if (std::ranges::find(own.homes, bare) != own.homes.end()) return true;
  auto is_own = [&](const std::string& prefix) { return p.starts_with(prefix); };
  for (std::string_view root : kProfileRoots) {
    if (p.size() >= root.size() && p.starts_with(root) && std::ranges::none_of(own.prefixes, is_own)) return true;
  }
  return false;
}

// The Linux rules on a collapsed absolute path, by whole components.
std::optional<std::string> linux_system_refusal(std::string_view p) {
  if (!p.starts_with('/')) return std::nullopt;
  const std::string_view bare = without_trailing_slash(p);
  auto refused = [](std::string_view folder) {
    return fmt::format("Install path cannot be inside system directory: {}", folder);
  };
  if (bare == "/") return refused("/");
  for (std::string_view folder : kTopLevelFolders) {
    if (bare == folder) return refused(folder);
  }
  for (std::string_view tree : kSystemTrees) {
    if (within(bare, tree)) return refused(tree);
  }
  return std::nullopt;
}

// Rules 1 to 6 on the text of a path.
std::optional<std::string> refusal_of_text(std::string_view path, const OwnFolders& own) {
  const std::string normal = normalised_path(path);
  const std::string collapsed = collapsed_path(normal);
  const std::array<std::string_view, 2> forms = {normal, collapsed};
  auto any_form = [&](auto&& test) { return test(forms[0]) || test(forms[1]); };

  if (path.size() >= 2 && (path.starts_with("//") || path.starts_with("\\\\"))) {
    return "Install path cannot be a UNC or network path";
  }
  if (any_form(has_traversal)) return "Install path cannot contain path traversal components";

  const std::pair<std::optional<fs::path>, std::string_view> app_dirs[] = {
      {platform::roaming_app_data_dir(), "Install path cannot be inside AppData"},
      {platform::local_app_data_dir(), "Install path cannot be inside LocalAppData"},
  };
  for (const auto& [dir, message] : app_dirs) {
    if (!dir) continue;
    const std::string prefix = normalised_path(dir->string());
    const std::string collapsed_prefix = collapsed_path(prefix);
    if (normal.starts_with(prefix) || collapsed.starts_with(collapsed_prefix)) return std::string(message);
  }

  if (any_form([&](std::string_view p) { return in_other_profile(p, own); })) return std::string(kOtherProfile);

  for (std::string_view prefix : kSystemPathPrefixes) {
    if (any_form([&](std::string_view p) { return p.starts_with(prefix); })) {
      return fmt::format("Install path cannot be inside system directory: {}", prefix);
    }
  }
  return linux_system_refusal(collapsed);
}

// Where the file system takes an absolute path, form by form: its weakly canonical form, then, while the
// first missing component is a dangling link, the form through that link's target. Empty when it cannot
// be resolved.
std::vector<std::string> resolved_forms(std::string_view path) {
  std::vector<std::string> forms;
  fs::path current(std::string(path.substr(0, path.find('\0'))));
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(current, error);
    if (error) return forms;
    forms.push_back(canonical.string());

    // Existing links are resolved by now: a link met here is dangling.
    fs::path prefix;
    auto part = canonical.begin();
    std::optional<fs::path> next;
    for (; part != canonical.end(); ++part) {
      prefix /= *part;
      const auto status = fs::symlink_status(prefix, error);
      if (error || !fs::exists(status)) break;
      if (fs::is_symlink(status)) {
        const fs::path target = fs::read_symlink(prefix, error);
        if (error) return forms;
        next = target.is_absolute() ? target : prefix.parent_path() / target;
        for (++part; part != canonical.end(); ++part) *next /= *part;
        break;
      }
    }
    if (!next) return forms;
    current = std::move(*next);
  }
  return forms;
}

}  // namespace

std::optional<std::string> install_path_refusal(std::string_view path) {
  const OwnFolders own = own_folders();
  if (auto refusal = refusal_of_text(path, own)) return refusal;
  if (!path.starts_with('/')) return "Install path must be an absolute path";
  for (const std::string& form : resolved_forms(path)) {
    if (auto refusal = refusal_of_text(form, own)) return refusal;
  }
  return std::nullopt;
}

}  // namespace quilm::server
