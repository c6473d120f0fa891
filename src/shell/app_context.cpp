/*
 * Parses the generated JSON constants into the AppContext the shell starts from, and derives the
 * policy header text from it. build_app_context reads the settings through field, which panics
 * with the key's name, and passes version, endpoints and colour through checkers that hand back
 * the value or panic. html_security_policy runs later on the finished context and relies on the ";
 * " separator that the builder puts between directives.
 */
#include "shell/app_context.h"

#include <regex>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "core/panic.h"
#include "shell/generated.h"

namespace quilm::shell {
namespace {

using Json = nlohmann::ordered_json;

// A missing key, a value of the wrong type and a parent that is not an object all throw
// Json::exception, so one handler covers them and the panic names the key.
template <typename T>
T field(const Json& object, const char* key) {
  try {
    return object.at(key).get<T>();
  } catch (const Json::exception& e) {
    core::panic_fmt(std::source_location::current(), "invalid application configuration: {}: {}", key, e.what());
  }
}

// Accepts three dot-separated numbers without leading zeros, then an optional pre-release and
// build part: "1.2.3-beta.1+7" passes, "1.02.3" and "v1.2.3" panic.
std::string checked_version(std::string version) {
  static const std::regex kSemver(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)");
  if (!std::regex_match(version, kSemver))
    core::panic_fmt(std::source_location::current(), "invalid application version {:?}", version);
  return version;
}

// Parsing serves only as the check: the text comes back unchanged, not normalised. GLib wants an
// absolute URI here, so a text without a scheme panics.
std::string checked_url(std::string url) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    // Copied before g_clear_error frees the GError that owns the text.
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    core::panic_fmt(std::source_location::current(), "invalid URL {:?} in the configuration: {}", url, message);
  }
  g_uri_unref(uri);
  return url;
}

// Takes "#" with six or eight hex digits: "#1e90ff80" gives 30, 144, 255 and alpha 128.
Rgba checked_colour(const std::string& text) {
  static const std::regex kHex("^#([0-9A-Fa-f]{6})([0-9A-Fa-f]{2})?$");
  std::smatch m;
  if (!std::regex_match(text, m, kHex))
    core::panic_fmt(std::source_location::current(), "invalid colour {:?} in the configuration", text);
  // `at` counts hex digits after the "#", so byte(2) reads characters 3 and 4. The regex has
  // already admitted only hex digits, so stoi cannot throw.
  const auto byte = [&](std::size_t at) {
    return static_cast<std::uint8_t>(std::stoi(text.substr(1 + at, 2), nullptr, 16));
  };
  return Rgba{byte(0), byte(2), byte(4), m[2].matched ? byte(6) : std::uint8_t{255}};
}

// Every member is read from the JSON, so the defaults in WindowConfig never stand in for a missing
// key; leaving one out panics.
WindowConfig window_from(const Json& w) {
  WindowConfig c;
  c.label = field<std::string>(w, "label");
  c.url = field<std::string>(w, "url");
  c.title = field<std::string>(w, "title");
  c.width = field<int>(w, "width");
  c.height = field<int>(w, "height");
  c.min_width = field<int>(w, "minWidth");
  c.min_height = field<int>(w, "minHeight");
  c.center = field<bool>(w, "center");
  c.decorations = field<bool>(w, "decorations");
  c.background = checked_colour(field<std::string>(w, "backgroundColor"));
  c.visible = field<bool>(w, "visible");
  c.focus = field<bool>(w, "focus");
  c.resizable = field<bool>(w, "resizable");
  c.maximizable = field<bool>(w, "maximizable");
  c.minimizable = field<bool>(w, "minimizable");
  c.closable = field<bool>(w, "closable");
  c.shadow = field<bool>(w, "shadow");
  c.drag_drop = field<bool>(w, "dragDropEnabled");
  return c;
}

}  // namespace

AppContext build_app_context() {
  Json config;
  try {
    config = Json::parse(generated::kAppConfig);
  } catch (const Json::exception& e) {
    core::panic_fmt(std::source_location::current(), "invalid application configuration: {}", e.what());
  }

  AppContext context;
  context.name = field<std::string>(config, "productName");
  context.version = checked_version(field<std::string>(config, "version"));
  context.identifier = field<std::string>(config, "identifier");
  context.package_name = field<std::string>(config, "packageName");
  context.description = field<std::string>(config, "description");

  const Json& app = config.at("app");
  // Only the first entry of "windows" is used.
  context.window = window_from(app.at("windows").at(0));

  std::string csp;
  // ordered_json iterates in document order, so the directives keep the order of the
  // configuration. Each value must be one string holding all sources of its directive.
  for (const auto& [directive, sources] : app.at("security").at("csp").items()) {
    if (!csp.empty()) csp += "; ";
    csp += directive + " " + sources.get<std::string>();
  }
  context.csp = std::move(csp);

  const Json& updater = config.at("plugins").at("updater");
  context.updater.active = field<bool>(updater, "active");
  for (const auto& endpoint : field<std::vector<std::string>>(updater, "endpoints"))
    context.updater.endpoints.push_back(checked_url(endpoint));
  context.updater.pubkey = field<std::string>(updater, "pubkey");
  context.updater.windows_install_mode = field<std::string>(updater.at("windows"), "installMode");

  context.assets = &embedded_assets();
  context.window_icons = embedded_window_icons();
  // lookup_asset falls back to this key, so with it present every request path finds an entry.
  if (context.assets->find("/index.html") == nullptr) core::panic("the asset table has no /index.html");
  context.index_script_hash = std::string(generated::kIndexScriptHash);
  context.bridge_script = std::string(generated::kBridgeScript);

  // parse_grant reports bad input by throwing; here that becomes a panic like the other
  // configuration errors.
  try {
    context.grant = parse_grant(generated::kResolvedGrant);
  } catch (const nlohmann::json::exception& e) {
    core::panic_fmt(std::source_location::current(), "invalid capability: {}", e.what());
  }
  return context;
}

// Rebuilds the policy directive by directive: "default-src 'self'; script-src 'self'" ends with
// the hash appended after the last 'self'. A policy without script-src comes back as it was.
std::string html_security_policy(const AppContext& context) {
  if (context.index_script_hash.empty()) return context.csp;
  std::string policy;
  std::string_view rest = context.csp;
  while (!rest.empty()) {
    const auto end = rest.find("; ");
    std::string directive(rest.substr(0, end));
    // The trailing space in the prefix keeps "script-src-elem" and "script-src-attr" from
    // matching.
    if (directive.rfind("script-src ", 0) == 0 || directive == "script-src")
      directive += " " + context.index_script_hash;
    if (!policy.empty()) policy += "; ";
    policy += directive;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
  }
  return policy;
}

}  // namespace quilm::shell
