/*
 * Turns a progress record into JSON and raises it as an event; both forms share one builder and
 * one event name, and differ only in whether the message key is written.
 */
#include "packs/install_progress.h"

#include "base/json_write.h"
#include "core/events.h"

namespace quilm::packs {

namespace {

std::string progress_json(const ModInstallProgress& p, bool with_message) {
  base::json::Writer w;
  w.begin_object()
      .field("serverId", p.server_id)
      .field("current", p.current)
      .field("total", p.total)
      .field("modId", p.mod_id)
      .field("modName", p.mod_name)
      .field("state", p.state);
  // The flag decides, not the message's presence: a message set on a record sent in the short form
  // is dropped.
  if (with_message) w.field("message", p.message);
  w.end_object();
  return w.take();
}

}  // namespace

std::string install_progress_json(const ModInstallProgress& progress) { return progress_json(progress, false); }

std::string install_progress_message_json(const ModInstallProgress& progress) {
  return progress_json(progress, true);
}

void emit_install_progress(const ModInstallProgress& progress) {
  core::emit_event(kModInstallProgressEvent, install_progress_json(progress));
}

void emit_install_progress_message(const ModInstallProgress& progress) {
  core::emit_event(kModInstallProgressEvent, install_progress_message_json(progress));
}

}  // namespace quilm::packs
