#pragma once
// What an update or a rollback is doing to an install folder, kept on disk while it runs, so that the
// next launcher can finish what a killed one left. One file per running operation in the folder
// "updates-in-progress" beside the database, one JSON object per line, each appended before the step it
// announces (a kill loses at most the line being written, never one before it):
//   {"install": PATH}                           first
//   {"phase": "snapshot", "path": WORK}         the snapshot is being copied into WORK (snapshot_work_path)
//   {"phase": "update", "path": SNAPSHOT|null}  the engine runs, or its failure is being undone
//   {"new": RELATIVE}                           the update is about to make this name where none stood
//   {"phase": "rollback", "path": SNAPSHOT}     the snapshot is being copied back
// The operation holds an exclusive lock on its file and removes it once it has ended, whatever the outcome.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/process.h"
#include "updater/install_dir.h"

namespace quilm::updater {

enum class JournalPhase { snapshot, update, rollback };

class UpdateJournal {
 public:
  // A new journal for an operation on `install`; none when there is no database folder or the file cannot
  // be made (the operation then runs unrecorded).
  static std::optional<UpdateJournal> start(const std::string& install);

  UpdateJournal(UpdateJournal&&) noexcept = default;
  UpdateJournal& operator=(UpdateJournal&&) = delete;
  ~UpdateJournal() = default;  // a journal that was not finished stays for the next launcher

  // `path`: the work folder of a snapshot, the snapshot of an update (none without one) or of a rollback.
  void enter(JournalPhase phase, const std::optional<std::string>& path);
  // Records each name the update makes where none stood (as `new_names` lists them).
  NewNameLog new_name_log();
  const std::vector<std::string>& new_names() const { return new_names_; }
  // The operation has ended: the file goes.
  void finish();

 private:
  UpdateJournal(std::filesystem::path file, platform::UniqueFd fd) : file_(std::move(file)), fd_(std::move(fd)) {}
  void append(const std::string& line);

  std::filesystem::path file_;
  platform::UniqueFd fd_;
  std::vector<std::string> new_names_;
};

// Takes back what an update did to `install`: its temporary ".quilm-{uuid}.part" files anywhere in the
// folder, then the names it made (`new_names`, the newest first; a folder only once empty), then copies
// `snapshot` back over the folder (restore_snapshot's texts). With both, the folder is as it was before.
std::expected<void, std::string> undo_update(const std::filesystem::path& install,
                                             std::span<const std::string> new_names,
                                             const std::optional<std::filesystem::path>& snapshot);

// After a failed update that may have changed the install folder: undo_update, and the update's failure
// followed by " (the install folder was restored from its snapshot)", or without a snapshot by " (what the
// update had written was removed)" when it had made anything, or by the undo's own failure in parentheses.
std::string undo_failed_update(const std::filesystem::path& install, std::span<const std::string> new_names,
                               const std::optional<std::filesystem::path>& snapshot, std::string failure);

// At start-up, before any command: finishes what the journals left by a launcher that ended during an
// update or a rollback describe. An unfinished snapshot is removed; an update is undone (undo_update); a
// rollback is copied again after its temporary files are gone. A journal whose work fails stays for the
// next start; one that another process holds is left alone.
void recover_interrupted_updates();

}  // namespace quilm::updater
