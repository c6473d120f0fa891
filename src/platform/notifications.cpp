/*
 * Shows one desktop notification through libnotify: the library is initialised on first use, and a
 * GLib error comes back as text.
 */
#include "platform/notifications.h"

#include <mutex>

#include <libnotify/notify.h>

#include "core/app_identity.h"

namespace quilm::platform {

std::expected<void, std::string> show_notification(const DesktopNotification& notification) {
  // The lock covers both the initialisation test and the sending, so two threads cannot both find
  // libnotify uninitialised.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (!notify_is_initted() && !notify_init(std::string(core::kAppName).c_str()))
    return std::unexpected("the notification service is not available");
  NotifyNotification* n =
      notify_notification_new(notification.title.c_str(), notification.body ? notification.body->c_str() : nullptr,
                              notification.icon ? notification.icon->c_str() : nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  // Our reference is dropped whether or not it was shown; the error is a separate object, freed
  // below.
  g_object_unref(n);
  if (shown) return {};
  std::string message = error != nullptr ? error->message : "the notification could not be shown";
  g_clear_error(&error);
  return std::unexpected(message);
}

}  // namespace quilm::platform
