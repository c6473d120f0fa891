/*
 * Builds the main window and its web view, serves the page's files over the application's own
 * scheme, and handles the window's signals. create_window wires everything up before it loads the
 * page, since the first load already needs the scheme handler, the bridge script and the
 * navigation policy. Script messages go on to receive_page_message, while pointer presses and
 * motion are looked at here first, to resize the frameless window at its edges. The handlers share
 * the State: the press recorded here is what a later window drag starts from, and destroying the
 * window clears its pointers and ends the main loop.
 */
#include "shell/window.h"

#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "shell/assets.h"
#include "shell/window_state.h"

namespace quilm::shell {
namespace {

using State = App::State;

bool is_own_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view u(uri);
  return u == kOrigin || u.starts_with(std::string(kOrigin) + "/");
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* s = static_cast<State*>(data);
  // Only our own page: the main frame never leaves our scheme, and frames are limited to it by the policy.
  if (!is_own_uri(webkit_web_view_get_uri(s->view))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The bridge passes text, so a value of another type is dropped without an answer.
  if (!jsc_value_is_string(value)) return;
  // The returned text belongs to the caller. It is copied and freed before the message is handled,
  // so nothing leaks whichever way the handling goes.
  gchar* text = jsc_value_to_string(value);
  const std::string message(text);
  g_free(text);
  receive_page_message(s, message);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* s = static_cast<State*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path is served as the root.
  auto served = serve_asset(*s->context.assets, path != nullptr ? path : "/");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to the heap because WebKit may read the stream after this function has
  // returned. The GBytes points into the string, and its free function deletes the string when the
  // last reference goes.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  // Only a type of exactly "text/html" gets the policy header, as it is the document that a
  // content policy governs.
  if (served->content_type == "text/html")
    soup_message_headers_append(headers, "Content-Security-Policy", html_security_policy(s->context).c_str());
  // The response takes ownership of the headers, so they are not freed below, unlike the three
  // objects this function still holds a reference to.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Returning TRUE tells WebKit that the decision has been made here, and FALSE leaves it to the
// default handling. Other kinds of decision, such as those on responses, are left alone.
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

// Tells which resize edge a point in the view lies on, or none when the window cannot be resized
// or is maximized. In a view 800 wide, x from 0 to 5 is the left edge and x from 794 is the right
// one.
std::optional<GdkWindowEdge> edge_at(State* s, double x, double y) {
  auto* window = GTK_WINDOW(s->window);
  if (!gtk_window_get_resizable(window) || gtk_window_is_maximized(window)) return std::nullopt;
  const int w = gtk_widget_get_allocated_width(GTK_WIDGET(s->view));
  const int h = gtk_widget_get_allocated_height(GTK_WIDGET(s->view));
  const bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
  const bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
  // Corners are tested before sides, since a corner point meets both conditions: at (797, 3) top
  // and right hold, which gives north-east and not north.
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
  // GTK also sends separate double and triple click events, and only plain presses of the first
  // button count here.
  if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
  // Kept for window.start_dragging, which comes later as a page message and needs the button, the
  // root position and the time of a real press.
  s->press = {event->button, event->x_root, event->y_root, event->time, true};
  if (auto edge = edge_at(s, event->x, event->y)) {
    gtk_window_begin_resize_drag(GTK_WINDOW(s->window), *edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    // TRUE stops the event, so the page does not take a resize as a click.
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
    // Remembered so that the cursor is reset once, on leaving the edge. Resetting it on every
    // motion would override the cursors that the page sets.
    s->edge_cursor = true;
  } else if (s->edge_cursor) {
    gdk_window_set_cursor(event->window, nullptr);
    s->edge_cursor = false;
  }
  return FALSE;
}

// When the page listens for the close request, it gets the event and the window stays open until
// the page destroys it. Without a listener, FALSE lets GTK go on and destroy the window.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (!s->close_listeners.any()) return FALSE;
  s->page_event(kCloseRequestedEvent, "null");
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<State*>(data);
  // Cleared because the widgets are going away, and on_activate tests this pointer before it
  // presents the window.
  s->window = nullptr;
  s->view = nullptr;
  gtk_main_quit();
}

// The icon list as the build made it: the pixbufs read the embedded pixels in place.
GList* window_icon_list(std::span<const IconImage> icons) {
  GList* list = nullptr;
  for (const IconImage& icon : icons) {
    // The pixbuf reads size rows of size * 4 bytes without knowing the buffer's length, so a
    // mismatch would read out of bounds. An icon of 32 needs exactly 4096 bytes, and one that
    // differs is skipped.
    if (icon.rgba.size() != static_cast<std::size_t>(icon.size) * icon.size * 4) continue;
    list = g_list_append(list, gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.size,
                                                        icon.size, icon.size * 4, nullptr, nullptr));
  }
  return list;
}

std::string page_uri(const WindowConfig& w) {
  std::string path = w.url == "index.html" ? "" : w.url;
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  return std::string(kOrigin) + "/" + path;
}

}  // namespace

void prefer_cpu_painting() { ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0); }

void create_window(App::State* s) {
  const WindowConfig& w = s->context.window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  s->window = window;
  auto* gw = GTK_WINDOW(window);
  // run() goes on even when another instance holds the id. In that case the window is not tied to
  // the application object, which only stands for the other process.
  if (!g_application_get_is_remote(G_APPLICATION(s->application))) gtk_window_set_application(gw, s->application);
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

  // CSS takes the colours as 0 to 255 but alpha as 0 to 1, so an alpha of 255 is written as 1.
  const std::string css = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", w.background.r,
                                      w.background.g, w.background.b, w.background.a / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  // An empty list is a null GList, so without usable icons the window keeps its default one.
  if (GList* icons = window_icon_list(s->context.window_icons)) {
    gtk_window_set_icon_list(gw, icons);
    // The window has taken its own references, so the list and the references made with it are
    // released here.
    g_list_free_full(icons, g_object_unref);
  }

  WebKitWebContext* web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context, std::string(kScheme).c_str(), on_scheme_request, s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // A custom scheme is not a secure context by default, and WebKit keeps some web features from
  // pages outside one.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive while nobody is
  // listening. The signal's detail has to match the registered name, "ipc".
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_script_message), s);
  webkit_user_content_manager_register_script_message_handler(content, "ipc");
  // Injected at document start, so the bridge is there before the page's own scripts run, and only
  // in the top frame, so subframes do not get it.
  WebKitUserScript* bridge =
      webkit_user_script_new(s->context.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  // Both properties can be set only while the view is being constructed, hence g_object_new with
  // the two of them.
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
  // The view holds its own references by now, so these drop the ones from creation.
  g_object_unref(web_context);
  g_object_unref(content);
  s->view = view;
  const GdkRGBA background{w.background.r / 255.0, w.background.g / 255.0, w.background.b / 255.0,
                           w.background.a / 255.0};
  webkit_web_view_set_background_color(view, &background);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // Connected before the load below, so the policy sees the first navigation too. The pointer
  // handlers run ahead of the web view's own, which is what lets them hold back a press.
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

}  // namespace quilm::shell
