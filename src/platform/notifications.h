#pragma once
// Desktop notifications (in place of Windows toasts): freedesktop notifications through libnotify.

#include <expected>
#include <optional>
#include <string>

namespace quilm::platform {

struct DesktopNotification {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> icon;  // an icon name or file path
};

// Shows one notification; the error is the notification service's text (no service running, …).
std::expected<void, std::string> show_notification(const DesktopNotification& notification);

}  // namespace quilm::platform
