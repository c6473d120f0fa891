#include "shell/shell.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "base/json_write.h"
#include "core/events.h"
#include "core/panic.h"
#include "platform/notifications.h"
#include "platform/opener.h"
#include "shell/operations.h"

extern char** environ;

namespace quilm::shell {

Plugin updater_plugin() { return {"updater"}; }
Plugin opener_plugin() { return {"opener"}; }
Plugin notification_plugin() { return {"notification"}; }
Plugin process_plugin() { return {"process"}; }
Plugin fs_plugin() { return {"fs"}; }
Plugin http_plugin() { return {"http"}; }

std::vector<Plugin> default_plugins() {
  return {updater_plugin(), opener_plugin(), notification_plugin(), process_plugin(), fs_plugin(), http_plugin()};
}

namespace {

bool is_own_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view u(uri);
  return u == kOrigin || u.starts_with(std::string(kOrigin) + "/");
}

// Runs functions on the GTK main thread in the order they were posted, from any thread.
class MainQueue {
 public:
  void post(std::function<void()> fn) {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (schedule) g_idle_add(&MainQueue::drain, this);
  }

 private:
  static gboolean drain(gpointer self) {
    auto* q = static_cast<MainQueue*>(self);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(q->mutex_);
      batch.swap(q->queue_);
      q->scheduled_ = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
};

// Leaves the process the way the back end expects: nothing of ours runs at exit.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return args;
}

// A new instance with the same arguments, then this one ends.
[[noreturn]] void relaunch() {
  std::vector<std::string> args = own_command_line();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) std::fprintf(stderr, "restart failed: %s\n", std::strerror(rc));
  end_process(0);
}

}  // namespace

struct App::State {
  AppContext context;
  std::set<std::string> plugins;
  SetupHook setup;
  InvokeHandler handler;
  MainQueue queue;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  CloseListeners close_listeners;
  struct Press {
    guint button = 0;
    gdouble x_root = 0, y_root = 0;
    guint32 time = 0;
    bool valid = false;
  } press;
  bool edge_cursor = false;
  std::unique_ptr<ShellHost> host;

  void run_script(const std::string& script) {
    if (view != nullptr)
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  }

  void page_event(std::string_view event, std::string_view payload_json) {
    run_script(fmt::format("window.__QUILM_SHELL__&&window.__QUILM_SHELL__.event({},{});",
                           base::json::quote(event), base::json::quote(payload_json)));
  }

  void request_close() {
    if (close_listeners.any()) {
      page_event(kCloseRequestedEvent, "null");
    } else {
      destroy_window();
    }
  }

  void destroy_window() {
    queue.post([this] {
      if (window != nullptr) gtk_widget_destroy(window);
    });
  }
};

namespace {

using State = App::State;

class PageResolver final : public core::Resolver {
 public:
  PageResolver(State* state, std::string id) : state_(state), id_(std::move(id)) {}
  void resolve(std::string json_value) override { answer(true, std::move(json_value)); }
  void reject(std::string error_text) override { answer(false, std::move(error_text)); }

 private:
  void answer(bool ok, std::string text) {
    if (answered_.exchange(true)) return;
    std::string script = fmt::format("window.__QUILM_SHELL__.answer({},{},{});", id_, ok ? "true" : "false",
                                     base::json::quote(text));
    State* state = state_;
    state->queue.post([state, script = std::move(script)] { state->run_script(script); });
  }

  State* state_;
  std::string id_;
  std::atomic<bool> answered_{false};
};

class PageEventSink final : public core::EventSink {
 public:
  explicit PageEventSink(State* state) : state_(state) {}
  void emit(std::string_view event, std::string payload_json) override {
    State* state = state_;
    state->queue.post([state, event = std::string(event), payload = std::move(payload_json)] {
      state->page_event(event, payload);
    });
  }

 private:
  State* state_;
};

std::string size_json(int w, int h) { return fmt::format(R"({{"width":{},"height":{}}})", w, h); }
std::string position_json(int x, int y) { return fmt::format(R"({{"x":{},"y":{}}})", x, y); }
std::string boolean(bool b) { return b ? "true" : "false"; }

std::string_view plugin_of(std::string_view op) {
  const auto dot = op.find('.');
  return op.substr(0, dot);
}

bool is_core_plugin(std::string_view plugin) {
  static const std::set<std::string_view> kCore{"app",  "event", "image",   "menu",  "path",
                                                 "resources", "tray", "webview", "window"};
  return kCore.contains(plugin);
}

class WindowHost final : public ShellHost {
 public:
  explicit WindowHost(State* state) : s_(state) {}

  OpResult perform(std::string_view op, const nlohmann::json& args) override {
    const std::string_view plugin = plugin_of(op);
    if (!is_core_plugin(plugin) && !s_->plugins.contains(std::string(plugin)))
      return std::unexpected(fmt::format("plugin {} not initialized", plugin));
    auto* window = GTK_WINDOW(s_->window);
    const int scale = gtk_widget_get_scale_factor(s_->window);
    GdkWindow* gdk = gtk_widget_get_window(s_->window);
    const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};

    if (op == "window.minimize") {
      gtk_window_iconify(window);
      return "null";
    }
    if (op == "window.toggle_maximize" || op == "window.internal_toggle_maximize") {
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
      if (!s_->press.valid) return std::unexpected("no pointer press to drag from");
      gtk_window_begin_move_drag(window, static_cast<gint>(s_->press.button), static_cast<gint>(s_->press.x_root),
                                 static_cast<gint>(s_->press.y_root), s_->press.time);
      s_->press.valid = false;
      return "null";
    }
    if (op == "window.title") {
      const char* title = gtk_window_get_title(window);
      return base::json::quote(title != nullptr ? title : "");
    }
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
    if (op == "webview.get_all_webviews")
      return fmt::format(R"([{{"label":{0},"windowLabel":{0}}}])", base::json::quote(s_->context.window.label));

    if (op == "event.listen" || op == "event.unlisten") {
      s_->close_listeners.track(op, args);
      return "null";
    }
    if (op == "event.emit" || op == "event.emit_to") {
      const std::string event = args.value("event", std::string());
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
      const nlohmann::json options = args.contains("options") ? args["options"] : args;
      if (!options.is_object() || !options.contains("title") || !options["title"].is_string())
        return std::unexpected("missing title");
      platform::DesktopNotification n{options["title"].get<std::string>(), std::nullopt, std::nullopt};
      if (options.contains("body") && options["body"].is_string()) n.body = options["body"].get<std::string>();
      if (options.contains("icon") && options["icon"].is_string()) n.icon = options["icon"].get<std::string>();
      auto shown = platform::show_notification(n);
      if (!shown) return std::unexpected(shown.error());
      return "null";
    }
    if (op == "process.restart") {
      s_->queue.post([] { relaunch(); });
      return "null";
    }
    if (plugin == "updater") return std::unexpected(fmt::format("{} is not available in this build", op));
    return std::unexpected(fmt::format("{} is not supported on this platform", op));
  }

 private:
  State* s_;
};

// ---- signal handlers ----

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* s = static_cast<State*>(data);
  // Only our own page: the main frame never leaves our scheme, and frames are limited to it by the policy.
  if (!is_own_uri(webkit_web_view_get_uri(s->view))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer() ||
      !message.contains("name") || !message["name"].is_string() ||
      (message.contains("kind") && !message["kind"].is_string()))
    return;
  const std::string id = message["id"].dump();
  const std::string name = message["name"].get<std::string>();
  nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
  auto resolver = std::make_unique<PageResolver>(s, id);
  if (message.value("kind", std::string()) == "op") {
    OpResult r = call_operation(s->context, *s->host, name, args);
    if (r) {
      resolver->resolve(std::move(*r));
    } else {
      resolver->reject(std::move(r.error()));
    }
    return;
  }
  route_command(s->handler, name, std::move(args), std::move(resolver));
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* s = static_cast<State*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(*s->context.assets, path != nullptr ? path : "/");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->content_type == "text/html")
    soup_message_headers_append(headers, "Content-Security-Policy", html_security_policy(s->context).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // One window, one origin: new windows and navigation off our scheme (file drops included) are refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_uri(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

constexpr int kResizeBorder = 6;

std::optional<GdkWindowEdge> edge_at(State* s, double x, double y) {
  auto* window = GTK_WINDOW(s->window);
  if (!gtk_window_get_resizable(window) || gtk_window_is_maximized(window)) return std::nullopt;
  const int w = gtk_widget_get_allocated_width(GTK_WIDGET(s->view));
  const int h = gtk_widget_get_allocated_height(GTK_WIDGET(s->view));
  const bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
  const bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
  }
  return "default";
}

// The window has no system border, so its edges resize it here, before the page sees the press.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
  s->press = {event->button, event->x_root, event->y_root, event->time, true};
  if (auto edge = edge_at(s, event->x, event->y)) {
    gtk_window_begin_resize_drag(GTK_WINDOW(s->window), *edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    return TRUE;
  }
  return FALSE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* s = static_cast<State*>(data);
  const auto edge = edge_at(s, event->x, event->y);
  if (edge) {
    GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(event->window), cursor_name(*edge));
    gdk_window_set_cursor(event->window, cursor);
    if (cursor != nullptr) g_object_unref(cursor);
    s->edge_cursor = true;
  } else if (s->edge_cursor) {
    gdk_window_set_cursor(event->window, nullptr);
    s->edge_cursor = false;
  }
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (!s->close_listeners.any()) return FALSE;
  s->page_event(kCloseRequestedEvent, "null");
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<State*>(data);
  s->window = nullptr;
  s->view = nullptr;
  gtk_main_quit();
}

GdkPixbuf* logo_pixbuf(const AssetTable& assets) {
  const auto* logo = assets.find("/images/quilm-logo.png");
  if (logo == nullptr) return nullptr;
  auto png = brotli_decompress(logo->brotli);
  if (!png) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

std::string page_uri(const WindowConfig& w) {
  std::string path = w.url == "index.html" ? "" : w.url;
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  return std::string(kOrigin) + "/" + path;
}

void create_window(State* s) {
  const WindowConfig& w = s->context.window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  s->window = window;
  auto* gw = GTK_WINDOW(window);
  gtk_window_set_title(gw, w.title.c_str());
  gtk_window_set_default_size(gw, w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (w.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(gw, w.decorations);
  gtk_window_set_resizable(gw, w.resizable);
  gtk_window_set_deletable(gw, w.closable);
  gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_NORMAL);

  const std::string css = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", w.background.r,
                                      w.background.g, w.background.b, w.background.a / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  if (GdkPixbuf* icon = logo_pixbuf(*s->context.assets)) {
    gtk_window_set_icon(gw, icon);
    g_object_unref(icon);
  }

  WebKitWebContext* web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context, std::string(kScheme).c_str(), on_scheme_request, s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_script_message), s);
  webkit_user_content_manager_register_script_message_handler(content, "ipc");
  WebKitUserScript* bridge =
      webkit_user_script_new(s->context.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
  g_object_unref(web_context);
  g_object_unref(content);
  s->view = view;
  const GdkRGBA background{w.background.r / 255.0, w.background.g / 255.0, w.background.b / 255.0,
                           w.background.a / 255.0};
  webkit_web_view_set_background_color(view, &background);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), s);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), s);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), s);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), s);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), s);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, page_uri(w).c_str());
  if (w.visible) gtk_widget_show_all(window);
  if (w.focus) gtk_window_present(gw);
}

gboolean on_loop_ready(gpointer data) {
  auto* s = static_cast<State*>(data);
  create_window(s);
  core::set_event_sink(std::make_shared<PageEventSink>(s));
  if (s->setup) {
    if (auto done = s->setup(); !done) core::panic("Failed to setup app: " + done.error());
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

App::App(AppContext context, std::vector<Plugin> plugins, SetupHook setup, InvokeHandler handler)
    : state_(std::make_unique<State>()) {
  state_->context = std::move(context);
  for (auto& p : plugins) state_->plugins.insert(p.name);
  state_->setup = std::move(setup);
  state_->handler = std::move(handler);
  state_->host = std::make_unique<WindowHost>(state_.get());
}

App::~App() = default;

void App::run() {
  g_idle_add(on_loop_ready, state_.get());
  gtk_main();
  end_process(0);
}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

std::expected<std::unique_ptr<App>, std::string> Builder::build(AppContext context) {
  if (context.assets == nullptr) return std::unexpected("the context has no asset table");
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("failed to initialize GTK: cannot open display");
  InvokeHandler handler = handler_ ? handler_ : InvokeHandler([](core::Invocation&) { return false; });
  return std::make_unique<App>(std::move(context), plugins_, setup_, std::move(handler));
}

}  // namespace quilm::shell
