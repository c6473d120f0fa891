#pragma once
// The install folder as one open directory, every write below it confined: each folder on the way to
// an entry is reached by openat2(RESOLVE_BENEATH) from the install folder, so a link that stays inside
// is followed and one leading out (absolute, or climbing past the top) is refused; final names are
// put in place by a rename from a fresh temporary name, which replaces a link there instead of
// writing through it.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace quilm::updater {

// Why a folder could not be reached: `outside` (a link leads out of the install folder) or the errno.
struct ReachError {
  bool outside = false;
  int error = 0;
};

// Opens `path` (relative, "" for the folder itself) below `dir` with `flags`, refusing to leave it.
int open_beneath(int dir, const std::string& path, int flags);

// Told of each name below the install folder that is about to be made where nothing stood ("" for the
// install folder itself), before it is made, so that what an update made can be taken away again.
using NewNameLog = std::function<void(const std::string& relative)>;

class InstallDir {
 public:
  explicit InstallDir(std::filesystem::path path, NewNameLog new_names = {})
      : path_(std::move(path)), new_names_(std::move(new_names)) {}

  const std::filesystem::path& path() const { return path_; }

  // The install folder itself, made with its missing ancestors on first use.
  std::expected<int, std::error_code> root();

  // The folder that holds the last of `parts` (all parts but the last, joined), with every missing
  // folder made on the way (mode 0777 less the umask). The descriptor stays owned by this object and
  // valid until the next call.
  std::expected<int, ReachError> parent_of(std::span<const std::string_view> parts);

  // What `relative` names ("" for the install folder), opened with `flags` without making anything.
  std::expected<platform::UniqueFd, ReachError> reach(const std::string& relative, int flags);

  // Tells the log of `relative`, which is `name` in the open folder `dir`, when nothing stands there.
  void note_if_new(int dir, const char* name, const std::string& relative) const;

 private:
  std::filesystem::path path_;
  NewNameLog new_names_;
  platform::UniqueFd root_;
  std::string cached_path_;
  platform::UniqueFd cached_;
};

// "a/b/c" for the parts [a, b, c].
std::string join_parts(std::span<const std::string_view> parts);

}  // namespace quilm::updater
