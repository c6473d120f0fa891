/*
 * Hands URIs to GIO's default handler and shows files in the desktop's file manager. open_url and
 * the folder fallback of reveal_item_in_dir both go through launch_uri, which turns a GIO error
 * into text. app_open_url instead calls the function that set_url_opener stored, and opener_mutex
 * guards that shared slot.
 */
#include "platform/opener.h"

#include <cerrno>
#include <mutex>
#include <utility>

#include <gio/gio.h>

#include "base/os_error.h"

namespace quilm::platform {
namespace {

std::expected<void, std::string> launch_uri(const char* uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return {};
  std::string message = error != nullptr ? error->message : "failed to open " + std::string(uri);
  g_clear_error(&error);
  return std::unexpected(message);
}

std::mutex opener_mutex;
UrlOpener installed_opener;

}  // namespace

std::expected<void, std::string> open_url(const std::string& url) { return launch_uri(url.c_str()); }

void set_url_opener(UrlOpener opener) {
  std::lock_guard lock(opener_mutex);
  installed_opener = std::move(opener);
}

std::expected<void, std::string> app_open_url(const std::string& url) {
  UrlOpener opener;
  {
    std::lock_guard lock(opener_mutex);
    // Copied under the lock and called outside it, so an opener may run long or call
    // set_url_opener without a deadlock, and a replacement made meanwhile does not destroy the one
    // in use.
    opener = installed_opener;
  }
  if (!opener) return std::unexpected("No URL opener is installed");
  return opener(url);
}

std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (!std::filesystem::exists(absolute, ec)) return std::unexpected(base::os_error_text(ENOENT));
  const std::string uri_text = "file://" + absolute.string();

  // The freedesktop file-manager interface selects the item; without it, the folder opens.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    // Percent-encodes the path, so a space becomes %20; uri_text stands in only when the
    // conversion fails.
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
    const gchar* items[] = {uri != nullptr ? uri : uri_text.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_free(uri);
    g_object_unref(bus);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return {};
    }
  }
  // Reached when the bus or the ShowItems call failed; that error is dropped because the folder is
  // tried next.
  g_clear_error(&error);
  gchar* folder = g_filename_to_uri(absolute.parent_path().c_str(), nullptr, nullptr);
  if (folder == nullptr) return std::unexpected("invalid path " + absolute.string());
  auto result = launch_uri(folder);
  g_free(folder);
  return result;
}

}  // namespace quilm::platform
