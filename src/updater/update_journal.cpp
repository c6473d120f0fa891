/*
 * Appends the steps of a running update or rollback to a journal file and, at a later start, acts
 * on what an unfinished one says. A caller starts a journal, enters a phase before its work, logs
 * names through new_name_log and calls finish at the end. recover_interrupted_updates parses each
 * journal whose lock it can take, and recover picks the cleanup for its last phase. undo_update
 * serves both that path and undo_failed_update, which handles a failure in the process that ran
 * the update.
 */
#include "updater/update_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/uuid.h"
#include "db/database.h"
#include "updater/snapshot.h"
#include "updater/step_probe.h"

namespace quilm::updater {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;
using nlohmann::json;

constexpr std::string_view kJournalFolder = "updates-in-progress";
constexpr std::string_view kJournalSuffix = ".journal";

std::optional<fs::path> journal_folder() {
  auto data = db::database_folder();
  if (!data) return std::nullopt;
  return *data / kJournalFolder;
}

// These strings are part of the file format: read_journal recognises a phase by comparing with
// them, so a changed name makes journals already on disk lose that phase.
const char* phase_name(JournalPhase phase) {
  switch (phase) {
    case JournalPhase::snapshot:
      return "snapshot";
    case JournalPhase::update:
      return "update";
    case JournalPhase::rollback:
      return "rollback";
  }
  return "?";
}

// ".quilm-{uuid}.part": the temporary names of place_file.h (sibling_temp_name).
bool is_part_name(std::string_view name) {
  constexpr std::string_view prefix = ".quilm-", suffix = ".part";
  // 36 is the length of a UUID in text form, so a matching name has exactly 7 + 36 + 5 = 48
  // characters. Uppercase hex digits are refused.
  if (name.size() != prefix.size() + 36 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  for (const char c : name.substr(prefix.size(), 36)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  }
  return true;
}

// Adds the owner's bits to the open folder `dir` when it is ours and lacks them, so its entries can go.
void open_up(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU)
    ::fchmod(dir, (st.st_mode & 07777) | S_IRWXU);
}

// Removes every non-folder named like a temporary part file below the open folder `dir`, on its file
// system only, never through a link.
void remove_part_files(int dir) {
  struct stat here {};
  if (::fstat(dir, &here) != 0) return;
  // closedir also closes the descriptor the listing was made from, so the listing gets a duplicate
  // and `dir` stays open for the calls below and for the caller.
  const int listed = ::dup(dir);
  if (listed < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed), ::closedir);
  if (!listing) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Another device number means a different file system is mounted here, and it is not
      // entered.
      if (st.st_dev != here.st_dev) continue;
      UniqueFd sub(::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) remove_part_files(sub.get());
    } else if (is_part_name(name) && ::unlinkat(dir, entry->d_name, 0) != 0 && errno == EACCES) {
      // Removing an entry needs write and search permission on its folder, not on the file, so the
      // folder is opened up and the unlink tried once more.
      open_up(dir);
      ::unlinkat(dir, entry->d_name, 0);
    }
  }
}

// Removes `relative` below the install folder: a folder only when empty, anything else as it stands.
void remove_made(InstallDir& dir, const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  // For "a/b/c" the parent is "a/b" and the name "c"; a name without a slash has an empty parent.
  const std::string parent = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return;
  auto folder = dir.reach(parent, O_RDONLY | O_DIRECTORY);
  if (!folder) return;
  struct stat st {};
  if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  // With AT_REMOVEDIR the kernel refuses a folder that still has entries, so one holding files the
  // update did not make survives.
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(folder->get(), name.c_str(), flags) != 0 && errno == EACCES) {
    open_up(folder->get());
    ::unlinkat(folder->get(), name.c_str(), flags);
  }
}

// Follows links, so a link whose target is gone counts as missing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// What one journal file says, its last phase winning.
struct Journal {
  std::optional<std::string> install;
  std::optional<JournalPhase> phase;
  std::optional<std::string> path;
  std::vector<std::string> new_names;
};

std::optional<std::string> text_at(const json& line, const char* key) {
  const auto found = line.find(key);
  if (found == line.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Journal read_journal(std::string_view text) {
  Journal journal;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;  // a line cut short by the kill: its step never began
    // With exceptions off, a malformed line parses to a discarded value, which is not an object
    // and is skipped below.
    const json line = json::parse(text.substr(0, end), nullptr, false);
    text.remove_prefix(end + 1);
    if (!line.is_object()) continue;
    if (auto install = text_at(line, "install")) journal.install = std::move(install);
    if (auto made = text_at(line, "new")) journal.new_names.push_back(std::move(*made));
    if (const auto phase = text_at(line, "phase")) {
      for (const auto candidate : {JournalPhase::snapshot, JournalPhase::update, JournalPhase::rollback}) {
        if (*phase == phase_name(candidate)) journal.phase = candidate;
      }
      // The path is replaced together with the phase, even by none, so the work folder of the
      // snapshot phase is not mistaken for the snapshot of the update that follows.
      journal.path = text_at(line, "path");
    }
  }
  return journal;
}

// Does what the journal's last phase leaves to do; true when nothing is left.
bool recover(const Journal& journal) {
  if (!journal.install || !journal.phase) return true;  // nothing was begun
  const fs::path install = *journal.install;
  switch (*journal.phase) {
    // Removal happens only when the last component has the temporary-name form; any other path is
    // left in place and the journal counts as done.
    case JournalPhase::snapshot: {
      // The work folder only ever holds an unfinished copy: a whole one has been renamed away.
      if (!journal.path || !is_part_name(fs::path(*journal.path).filename().string())) return true;
      return remove_tree(*journal.path).has_value();
    }
    case JournalPhase::update: {
      // A snapshot that is gone since cannot be copied back at any later start either.
      std::optional<fs::path> snapshot;
      if (journal.path && exists(*journal.path)) snapshot = *journal.path;
      return undo_update(install, journal.new_names, snapshot).has_value();
    }
    case JournalPhase::rollback: {
      // Without its snapshot a rollback has nothing to copy, now or later, so the journal may go.
      if (!journal.path || !exists(*journal.path)) return true;
      UniqueFd dir(::open(install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir) remove_part_files(dir.get());
      return restore_snapshot(*journal.path, install).has_value();
    }
  }
  return true;
}

}  // namespace

std::optional<UpdateJournal> UpdateJournal::start(const std::string& install) {
  const auto folder = journal_folder();
  if (!folder) return std::nullopt;
  // Unlike the checks around it, this result tests true on failure.
  if (base::make_private_dir(*folder)) return std::nullopt;
  fs::path file = *folder / fmt::format("{}{}", base::new_uuid_v4(), kJournalSuffix);
  // O_CLOEXEC matters for the lock too: a program started from here that inherited the descriptor
  // would keep the journal locked after this process had died.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::nullopt;
  ::flock(fd.get(), LOCK_EX);  // ours alone while the operation runs: a start-up elsewhere leaves it be
  // The lock belongs to the open file, so it moves along with the descriptor and the kernel drops
  // it when the process ends, however that happens. That is how a later start tells an abandoned
  // journal from a running one.
  UpdateJournal journal(std::move(file), std::move(fd));
  journal.append(json{{"install", install}}.dump());
  return journal;
}

void UpdateJournal::append(const std::string& line) {
  if (!fd_) return;
  const std::string text = line + "\n";
  std::string_view rest = text;
  // write may take only part of the text, so the loop goes on with the rest and retries when a
  // signal interrupts it.
  while (!rest.empty()) {
    const ssize_t put = ::write(fd_.get(), rest.data(), rest.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
}

void UpdateJournal::enter(JournalPhase phase, const std::optional<std::string>& path) {
  json line{{"phase", phase_name(phase)}, {"path", nullptr}};
  if (path) line["path"] = *path;
  append(line.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The returned callable points at this journal, which must be neither moved nor destroyed while
// the callable is in use. Call it before making the name, so that a kill in between leaves a
// record of a missing file and not an unrecorded file.
NewNameLog UpdateJournal::new_name_log() {
  return [this](const std::string& relative) {
    append(json{{"new", relative}}.dump(-1, ' ', false, json::error_handler_t::replace));
    new_names_.push_back(relative);
  };
}

void UpdateJournal::finish() {
  if (!fd_) return;
  ::unlink(file_.c_str());
  // Closing drops the lock, so it comes after the unlink. The other way round, a start-up
  // elsewhere could lock the file in between and undo an operation that had ended.
  fd_.reset();
}

std::expected<void, std::string> undo_update(const fs::path& install, std::span<const std::string> new_names,
                                             const std::optional<fs::path>& snapshot) {
  struct stat st {};
  if (::lstat(install.c_str(), &st) == 0) {
    UniqueFd dir(::open(install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) remove_part_files(dir.get());
    InstallDir folder(install);
    // Names are logged in the order they are made, so going backwards meets contents before their
    // folder: after "mods" and "mods/a.txt", the file goes first and the folder is then empty.
    for (auto made = new_names.rbegin(); made != new_names.rend(); ++made) {
      if (made->empty()) {
        ::rmdir(install.c_str());  // the update made the install folder itself: gone once empty
      } else {
        remove_made(folder, *made);
      }
    }
  }
  // Removal only takes away what was new; files the update changed or deleted come back from the
  // snapshot.
  if (snapshot) return restore_snapshot(*snapshot, install);
  return {};
}

std::string undo_failed_update(const fs::path& install, std::span<const std::string> new_names,
                               const std::optional<fs::path>& snapshot, std::string failure) {
  const ProbeStep step("restore");
  auto undone = undo_update(install, new_names, snapshot);
  if (!undone) return fmt::format("{} ({})", failure, undone.error());
  if (snapshot) return failure + " (the install folder was restored from its snapshot)";
  if (!new_names.empty()) return failure + " (what the update had written was removed)";
  return failure;
}

void recover_interrupted_updates() {
  const auto folder = journal_folder();
  if (!folder) return;
  std::error_code ec;
  // With `ec`, a folder that does not exist gives an empty range here and not an exception.
  for (const auto& entry : fs::directory_iterator(*folder, ec)) {
    const fs::path file = entry.path();
    if (!file.filename().string().ends_with(kJournalSuffix)) continue;
    // O_NONBLOCK keeps the open from waiting on a FIFO with a journal's name; the fstat below then
    // lets only regular files through.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The lock is kept until `fd` goes out of scope, so two launchers starting together do not
    // work on the same journal at once.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its operation still runs
    auto text = base::read_whole_file(file);
    if (!text) continue;
    if (recover(read_journal(*text))) ::unlink(file.c_str());
  }
}

}  // namespace quilm::updater
