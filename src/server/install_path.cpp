#include "server/install_path.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/lower_case.h"
#include "platform/app_dirs.h"

namespace quilm::server {
namespace {

constexpr std::array<std::string_view, 19> kSystemPathPrefixes = {
    "c:/windows", "c:/program files", "c:/program files (x86)", "c:/programdata", "c:/users/default",
    "c:/users/public", "/usr/bin", "/usr/sbin", "/usr/lib", "/bin", "/sbin", "/lib", "/etc", "/boot", "/proc",
    "/sys", "/dev", "/var/run", "/var/lib",
};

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

bool has_traversal(std::string_view p) {
  return p.find("/../") != std::string_view::npos || (p.size() >= 3 && p.ends_with("/..")) || p.starts_with("../");
}

// Inside another user's profile: under `root` (e.g. "c:/users/") but not under the own folder there.
bool in_other_profile(std::string_view p, std::string_view root, const std::string& own) {
  return p.size() >= root.size() && p.starts_with(root) && !p.starts_with(own);
}

// The checks on the text of a path.
std::optional<std::string> refusal_of_text(std::string_view path) {
  const std::string normal = normalised_path(path);
  const std::string collapsed = collapsed_path(normal);
  const std::array<std::string_view, 2> forms = {normal, collapsed};
  auto any_form = [&](auto&& test) { return test(forms[0]) || test(forms[1]); };

  if (path.size() >= 2 && (path.starts_with("//") || path.starts_with("\\\\"))) {
    return "Install path cannot be a UNC or network path";
  }
  if (any_form(has_traversal)) return "Install path cannot contain path traversal components";

  const std::pair<std::optional<std::filesystem::path>, std::string_view> app_dirs[] = {
      {platform::roaming_app_data_dir(), "Install path cannot be inside AppData"},
      {platform::local_app_data_dir(), "Install path cannot be inside LocalAppData"},
  };
  for (const auto& [dir, message] : app_dirs) {
    if (!dir) continue;
    const std::string prefix = normalised_path(dir->string());
    const std::string collapsed_prefix = collapsed_path(prefix);
    if (normal.starts_with(prefix) || collapsed.starts_with(collapsed_prefix)) return std::string(message);
  }

  if (auto user = platform::login_name()) {
    const std::string name = normalised_path(*user);
    const std::pair<std::string_view, std::string> roots[] = {
        {"c:/users/", fmt::format("c:/users/{}/", name)},
        {"/home/", fmt::format("/home/{}/", name)},
    };
    for (const auto& [root, own] : roots) {
      if (any_form([&](std::string_view p) { return in_other_profile(p, root, own); })) {
        return "Install path cannot be inside another user's profile directory";
      }
    }
  }

  for (std::string_view prefix : kSystemPathPrefixes) {
    if (any_form([&](std::string_view p) { return p.starts_with(prefix); })) {
      return fmt::format("Install path cannot be inside system directory: {}", prefix);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> install_path_refusal(std::string_view path) {
  if (auto refusal = refusal_of_text(path)) return refusal;
  // The file system follows links (and stops at a NUL byte): where an absolute path leads is judged too.
  if (!path.starts_with('/')) return std::nullopt;
  std::error_code error;
  const auto resolved = std::filesystem::weakly_canonical(std::string(path.substr(0, path.find('\0'))), error);
  if (error) return std::nullopt;
  return refusal_of_text(resolved.string());
}

}  // namespace quilm::server
