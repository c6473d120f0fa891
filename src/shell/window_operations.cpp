/*
 * Performs the operations that the page asks for by name, such as "window.minimize", and answers
 * each with JSON text or an error text. perform() first checks that the plugin before the dot is
 * built in or registered, then reads the window's current state and walks through the names until
 * one matches. Window operations act on the GTK widgets of the shared State, while links and
 * notifications go on to the platform layer. The functions around the session bus exist for the
 * restart, and end_process is how the process finally stops.
 */
#include "shell/window_operations.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "base/json_write.h"
#include "platform/notifications.h"
#include "platform/opener.h"
#include "shell/relaunch.h"
#include "shell/window_state.h"

namespace quilm::shell {
namespace {

using State = App::State;

// Doubled braces are literal ones to the formatter, so 800 and 600 give
// {"width":800,"height":600}.
std::string size_json(int w, int h) { return fmt::format(R"({{"width":{},"height":{}}})", w, h); }
std::string position_json(int x, int y) { return fmt::format(R"({{"x":{},"y":{}}})", x, y); }
std::string boolean(bool b) { return b ? "true" : "false"; }

// "window.close" gives "window". Without a dot the search returns npos and the whole text counts
// as the plugin.
std::string_view plugin_of(std::string_view op) {
  const auto dot = op.find('.');
  return op.substr(0, dot);
}

// These belong to the shell itself and work without being registered; the others have to be in the
// state's plugin set.
bool is_core_plugin(std::string_view plugin) {
  static const std::set<std::string_view> kCore{"app",  "event", "image",   "menu",  "path",
                                                 "resources", "tray", "webview", "window"};
  return kCore.contains(plugin);
}

// Gives up (or takes back) the application id on the session bus. A restart gives it up before the new
// instance starts, so that the new one holds it and is not sent back to this one, which is ending.
void call_bus_about_name(GApplication* application, const char* method, GVariant* args) {
  // The connection is asked for only after registration, and it can still be null when there is no
  // session bus.
  GDBusConnection* bus = g_application_get_is_registered(application) ? g_application_get_dbus_connection(application)
                                                                       : nullptr;
  if (bus == nullptr) {
    // The arguments come in as a floating reference that the bus call would have consumed. Without
    // a call they have to be sunk and released here.
    g_variant_unref(g_variant_ref_sink(args));
    return;
  }
  // The call waits for the bus for at most 5000 ms. Errors are not reported: the reply is then
  // null, and the caller carries on.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

void release_instance_name(GApplication* application) {
  call_bus_about_name(application, "ReleaseName", g_variant_new("(s)", g_application_get_application_id(application)));
}

void reclaim_instance_name(GApplication* application) {
  // Without this flag the bus would put the request in a queue when another process holds the
  // name, and hand the name over later.
  constexpr guint32 kDoNotQueue = 4;
  call_bus_about_name(application, "RequestName",
                      g_variant_new("(su)", g_application_get_application_id(application), kDoNotQueue));
}

class WindowHost final : public ShellHost {
 public:
  explicit WindowHost(State* state) : s_(state) {}

  // An operation without a result answers "null", which is JSON text for the page and not an empty
  // answer. GTK widgets are used throughout, so this belongs on the GTK main thread.
  OpResult perform(std::string_view op, const nlohmann::json& args) override {
    const std::string_view plugin = plugin_of(op);
    if (!is_core_plugin(plugin) && !s_->plugins.contains(std::string(plugin)))
      return std::unexpected(fmt::format("plugin {} not initialized", plugin));
    auto* window = GTK_WINDOW(s_->window);
    const int scale = gtk_widget_get_scale_factor(s_->window);
    GdkWindow* gdk = gtk_widget_get_window(s_->window);
    // There is no GdkWindow until the widget is realized. The state is then empty, so minimized
    // and fullscreen both read as false.
    const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};

    if (op == "window.minimize") {
      gtk_window_iconify(window);
      return "null";
    }
    if (op == "window.toggle_maximize" || op == "window.internal_toggle_maximize") {
      // A window that may not be maximized is left as it is, and the page gets a plain success.
      if (!s_->context.window.maximizable || !gtk_window_get_resizable(window)) return "null";
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
      return "null";
    }
    if (op == "window.close") {
      s_->request_close();
      return "null";
    }
    if (op == "window.destroy") {
      s_->destroy_window();
      return "null";
    }
    if (op == "window.set_focus") {
      gtk_window_present(window);
      return "null";
    }
    if (op == "window.start_dragging") {
      // GTK needs the button, position and time of a press to start a move, and on_button_press
      // has stored them.
      if (!s_->press.valid) return std::unexpected("no pointer press to drag from");
      gtk_window_begin_move_drag(window, static_cast<gint>(s_->press.button), static_cast<gint>(s_->press.x_root),
                                 static_cast<gint>(s_->press.y_root), s_->press.time);
      // A press serves for one drag. A second request without a new press is refused by the check
      // above.
      s_->press.valid = false;
      return "null";
    }
    if (op == "window.title") {
      const char* title = gtk_window_get_title(window);
      // The title can hold quotes or backslashes, so it is escaped into a JSON string.
      return base::json::quote(title != nullptr ? title : "");
    }
    // GTK measures in logical units and the page is given physical pixels: 800 by 600 at a scale
    // of 2 is reported as 1600 by 1200. The outer size and the positions below are scaled alike.
    if (op == "window.inner_size")
      return size_json(gtk_widget_get_allocated_width(GTK_WIDGET(s_->view)) * scale,
                       gtk_widget_get_allocated_height(GTK_WIDGET(s_->view)) * scale);
    if (op == "window.outer_size") {
      int w = 0, h = 0;
      gtk_window_get_size(window, &w, &h);
      return size_json(w * scale, h * scale);
    }
    if (op == "window.inner_position" || op == "window.outer_position") {
      int x = 0, y = 0;
      gtk_window_get_position(window, &x, &y);
      return position_json(x * scale, y * scale);
    }
    if (op == "window.scale_factor") return std::to_string(scale);
    if (op == "window.is_maximized") return boolean(gtk_window_is_maximized(window));
    // The state is a set of bits, so each question tests its own bit and ignores the others.
    if (op == "window.is_minimized") return boolean(state & GDK_WINDOW_STATE_ICONIFIED);
    if (op == "window.is_fullscreen") return boolean(state & GDK_WINDOW_STATE_FULLSCREEN);
    if (op == "window.is_focused") return boolean(gtk_window_is_active(window));
    if (op == "window.is_decorated") return boolean(gtk_window_get_decorated(window));
    if (op == "window.is_resizable") return boolean(gtk_window_get_resizable(window));
    if (op == "window.is_maximizable") return boolean(s_->context.window.maximizable);
    if (op == "window.is_minimizable") return boolean(s_->context.window.minimizable);
    if (op == "window.is_closable") return boolean(gtk_window_get_deletable(window));
    if (op == "window.is_visible") return boolean(gtk_widget_is_visible(s_->window));
    if (op == "window.is_enabled") return boolean(gtk_widget_is_sensitive(s_->window));
    if (op == "window.is_always_on_top") return "false";
    if (op == "window.theme") return "null";
    if (op == "window.get_all_windows") return "[" + base::json::quote(s_->context.window.label) + "]";
    // {0} is used twice, so the same quoted label fills both members; the one window holds the one
    // web view.
    if (op == "webview.get_all_webviews")
      return fmt::format(R"([{{"label":{0},"windowLabel":{0}}}])", base::json::quote(s_->context.window.label));

    if (op == "event.listen" || op == "event.unlisten") {
      // on_delete looks at this record to decide whether closing the window is left to the page.
      s_->close_listeners.track(op, args);
      return "null";
    }
    if (op == "event.emit" || op == "event.emit_to") {
      const std::string event = args.value("event", std::string());
      // An event without a payload is sent with a JSON null, so the page receives valid JSON
      // either way.
      const auto payload = args.contains("payload") ? args["payload"].dump() : std::string("null");
      s_->page_event(event, payload);
      return "null";
    }
    if (op == "app.register_listener" || op == "app.remove_listener") return "null";

    if (op == "opener.open_url") {
      auto opened = platform::open_url(args.at("url").get<std::string>());
      if (!opened) return std::unexpected(opened.error());
      return "null";
    }
    if (op == "opener.reveal_item_in_dir") {
      if (!args.contains("path") || !args["path"].is_string()) return std::unexpected("missing path");
      auto shown = platform::reveal_item_in_dir(args["path"].get<std::string>());
      if (!shown) return std::unexpected(shown.error());
      return "null";
    }
    if (op == "notification.is_permission_granted") return "true";
    if (op == "notification.request_permission" || op == "notification.permission_state") return "\"granted\"";
    if (op == "notification.check_permissions") return R"({"display":"granted"})";
    if (op == "notification.notify" || op == "notification.show") {
      // The members may sit under "options" or directly in the arguments, and both forms are read
      // the same way from here on.
      const nlohmann::json options = args.contains("options") ? args["options"] : args;
      if (!options.is_object() || !options.contains("title") || !options["title"].is_string())
        return std::unexpected("missing title");
      platform::DesktopNotification n{options["title"].get<std::string>(), std::nullopt, std::nullopt};
      // Body and icon are optional, and a value that is no string is dropped while the
      // notification is still shown.
      if (options.contains("body") && options["body"].is_string()) n.body = options["body"].get<std::string>();
      if (options.contains("icon") && options["icon"].is_string()) n.icon = options["icon"].get<std::string>();
      auto shown = platform::show_notification(n);
      if (!shown) return std::unexpected(shown.error());
      return "null";
    }
    if (op == "process.restart") {
      // Returns only when the new instance did not start; this one then stays up and says why.
      GApplication* application = G_APPLICATION(s_->application);
      release_instance_name(application);
      std::string failed = relaunch(s_->executable);
      reclaim_instance_name(application);
      return std::unexpected(std::move(failed));
    }
    // Reached by a name whose plugin passed the check at the top but which matched no branch.
    return std::unexpected(fmt::format("{} is not supported on this platform", op));
  }

 private:
  State* s_;
};

}  // namespace

std::unique_ptr<ShellHost> make_window_host(App::State* state) { return std::make_unique<WindowHost>(state); }

// _exit skips destructors and exit handlers, and it does not write out buffered output either, so
// both streams are flushed first or their last lines would be lost.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace quilm::shell
