#pragma once
// The desktop shell: a GTK 3 window with a WebKitGTK web view serving the embedded UI from our own
// scheme, the command bridge, events and the page's plugin operations.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_context.h"
#include "shell/operations.h"

namespace quilm::shell {

// The URI scheme the page is served from: "quilm://localhost/…".
inline constexpr std::string_view kScheme = "quilm";
inline constexpr std::string_view kOrigin = "quilm://localhost";

// A shell plugin; its operations are performed only when it was registered.
struct Plugin {
  std::string name;  // "updater", "opener", "notification", "process", "fs", "http"
};

Plugin updater_plugin();
Plugin opener_plugin();
Plugin notification_plugin();
Plugin process_plugin();
Plugin fs_plugin();
Plugin http_plugin();

// The six plugins the application registers, in their order: self-updater, URL opener, desktop
// notifications, process, file-system access, HTTP fetch.
std::vector<Plugin> default_plugins();

using SetupHook = std::function<std::expected<void, std::string>()>;

class App {
 public:
  App(AppContext context, std::vector<Plugin> plugins, SetupHook setup, InvokeHandler handler);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registers the application id on the session bus. False when another instance holds it: that one
  // has been asked to present its window, and this one ends. Without a reachable session bus this
  // instance is the only one the bus knows of (true).
  bool register_instance();

  // Creates the main window, runs the setup hook and the GTK main loop on this thread; the process ends
  // when the window is destroyed.
  [[noreturn]] void run();

  struct State;  // opaque, the shell's own

 private:
  std::unique_ptr<State> state_;
};

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  // Fails when the display cannot be opened.
  std::expected<std::unique_ptr<App>, std::string> build(AppContext context);

 private:
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  InvokeHandler handler_;
};

}  // namespace quilm::shell
