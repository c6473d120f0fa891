#pragma once
// The application context: the generated configuration the shell is built from (identity, the one
// window, the security policy, the self-update settings, the embedded assets and the page's grant).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/grant.h"

namespace quilm::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowConfig {
  std::string label;  // "main"
  std::string url;    // the page in the asset table ("index.html")
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool center = false;
  bool decorations = true;
  Rgba background;
  bool visible = true, focus = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool shadow = true;
  bool drag_drop = true;
};

struct UpdaterConfig {
  bool active = false;
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string windows_install_mode;
};

struct AppContext {
  std::string name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
  WindowConfig window;
  std::string csp;  // directives in order, "; " between them
  UpdaterConfig updater;
  const AssetTable* assets = nullptr;
  std::span<const IconImage> window_icons;  // the logo at the usual icon sizes
  std::string index_script_hash;  // "'sha256-…'", added to script-src when "/index.html" is served
  std::string bridge_script;      // injected into the main frame before any page script
  Grant grant;
};

// Called once at start-up on the configuration thread; a constant that fails to parse panics.
AppContext build_app_context();

// The policy sent with an HTML page: `csp` with `index_script_hash` added to script-src.
std::string html_security_policy(const AppContext& context);

}  // namespace quilm::shell
