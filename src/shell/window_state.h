#pragma once
// The window's state, shared by the command bridge (shell.cpp), the window's construction (window.cpp) and
// its operations (window_operations.cpp). GTK main thread only, but for `queue`, `scripts` and `commands`.

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/command_thread.h"
#include "shell/main_queue.h"
#include "shell/operations.h"
#include "shell/page_scripts.h"
#include "shell/self_update.h"
#include "shell/shell.h"

namespace quilm::shell {

struct App::State {
  AppContext context;
  std::set<std::string> plugins;
  SetupHook setup;
  InvokeHandler handler;
  MainQueue queue;
  // Answers and events for the page, evaluated as one script per main-loop turn.
  PageScripts scripts{[this] { queue.post([this] { run_script(scripts.take()); }); }};

  // One per session bus: a second start of the program presents this instance's window.
  GtkApplication* application = nullptr;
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
  std::filesystem::path executable;  // resolved at start-up: the path a restart starts
  std::unique_ptr<SelfUpdater> updater;
  // The page's commands, off the main loop; last, so that it stops first.
  CommandThread commands;

  void run_script(const std::string& script) {
    if (view != nullptr && !script.empty())
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  }

  void page_event(std::string_view event, std::string_view payload_json) { scripts.event(event, payload_json); }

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

// One message of our own page (its JSON text): an operation, performed here, or a command for the handler.
void receive_page_message(App::State* state, std::string_view text);

}  // namespace quilm::shell
