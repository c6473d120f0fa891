#pragma once
// Progress of the connect flow's two passes (pack files, then Modrinth mods), raised to the page as the
// event "quilm:mod-install-progress".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::packs {

inline constexpr std::string_view kModInstallProgressEvent = "quilm:mod-install-progress";

// States an item goes through: one "skipped", or "downloading" and then one closing state.
namespace progress_state {
inline constexpr std::string_view kDownloading = "downloading";
inline constexpr std::string_view kSkipped = "skipped";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kManual = "manual";  // pack pass only
inline constexpr std::string_view kError = "error";
}  // namespace progress_state

struct ModInstallProgress {
  std::string server_id;
  std::uint64_t current = 0;  // 1-based position within the pass
  std::uint64_t total = 0;    // items in the pass
  std::string mod_id;         // the mod's id, or the pack file's path
  std::string mod_name;
  std::string state;
  std::optional<std::string> message;  // the mod sync's failure text with "error"
};

// {"serverId","current","total","modId","modName","state"}: the pack pass's form, never a message.
std::string install_progress_json(const ModInstallProgress& progress);
// The same keys and "message" last, null without one: the mod sync's form.
std::string install_progress_message_json(const ModInstallProgress& progress);

// Raise the event to the page (dropped when no page listens).
void emit_install_progress(const ModInstallProgress& progress);
void emit_install_progress_message(const ModInstallProgress& progress);

}  // namespace quilm::packs
