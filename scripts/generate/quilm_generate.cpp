// Build-time generator: turns config/ and the web build into C++.
//
//   quilm_generate config APP_JSON CAPABILITY_JSON PERMISSION_SETS_JSON OUT_CPP UPDATE_ENDPOINT
//                  UPDATE_PUBKEY_FILE UPDATE_PUBKEY_BASE64
//   quilm_generate assets DIST_DIR BRIDGE_JS OUT_CPP
//
// The self-update feed and key are build settings: the key comes as a minisign public-key file or as the
// Base64 of one (both empty: a build without self-update). The configuration is kept as checked JSON text that the application parses at start-up; the grant is
// resolved here from the capability and the shell's permission sets. Assets are compressed with Brotli.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("cannot read " + file.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Json read_json(const fs::path& file) {
  try {
    return Json::parse(read_all(file));
  } catch (const Json::exception& e) {
    fail(file.string() + ": " + e.what());
  }
}

// Writes only when the content changed, so dependants are not rebuilt for nothing.
void write_if_changed(const fs::path& file, const std::string& content) {
  if (fs::exists(file) && read_all(file) == content) return;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) fail("cannot write " + file.string());
}

// A C++ string literal for any bytes (octal escapes for everything outside printable ASCII).
std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  int column = 0;
  for (unsigned char c : text) {
    if (column > 100) {
      out += "\"\n    \"";
      column = 0;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      column += 2;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
      ++column;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      column += 4;
    }
  }
  out += "\"";
  return out;
}

std::string bytes_array(const std::string& data) {
  std::string out;
  out.reserve(data.size() * 5);
  for (std::size_t i = 0; i < data.size(); ++i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(data[i]));
    out += buf;
    if (i % 24 == 23) out += '\n';
  }
  return out;
}

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha256_source(const std::string& script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  return "'sha256-" + base64(digest, sizeof digest) + "'";
}

std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    fail("brotli compression failed");
  out.resize(size);
  return out;
}

// ---- configuration ----

void check_config(const Json& app) {
  for (const char* key : {"productName", "version", "identifier", "packageName", "description"})
    if (!app.contains(key) || !app[key].is_string()) fail(std::string("app configuration: missing ") + key);
  const Json& windows = app.at("app").at("windows");
  if (!windows.is_array() || windows.size() != 1) fail("app configuration: exactly one window expected");
  if (!app.at("app").at("security").at("csp").is_object()) fail("app configuration: csp must be an object");
}

// The updater's endpoint and key, written into the configuration. The key must be the Base64 of a
// minisign public-key file: its comment line and its key line.
void set_update_settings(Json& app, const std::string& endpoint, const fs::path& key_file,
                         const std::string& key_base64) {
  if (!key_file.empty() && !key_base64.empty()) fail("self-update key: give the key file or its Base64, not both");
  std::string key = key_base64;
  if (!key_file.empty()) {
    const std::string text = read_all(key_file);
    key = base64(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  if (!key.empty()) {
    std::string decoded(key.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                  reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
    if (n < 0) fail("self-update key: not Base64");
    decoded.resize(static_cast<std::size_t>(n));
    const auto newline = decoded.find('\n');
    if (!decoded.starts_with("untrusted comment: ") || newline == std::string::npos ||
        decoded.compare(newline + 1, 2, "RW") != 0)
      fail("self-update key: not a minisign public-key file");
  }
  if (!endpoint.starts_with("https://")) fail("self-update endpoint: an https:// URL expected, got " + endpoint);
  Json& updater = app.at("plugins").at("updater");
  updater["endpoints"] = Json::array({endpoint});
  updater["pubkey"] = key;
}

struct PermissionSets {
  std::map<std::string, std::string> prefix_to_plugin;
  std::map<std::string, std::set<std::string>> commands;  // plugin -> commands
  std::map<std::string, std::vector<std::string>> sets;
};

PermissionSets load_sets(const Json& doc) {
  PermissionSets out;
  for (const auto& [plugin, entry] : doc.at("plugins").items()) {
    out.prefix_to_plugin[entry.at("prefix").get<std::string>()] = plugin;
    for (const auto& c : entry.at("commands")) out.commands[plugin].insert(c.get<std::string>());
  }
  for (const auto& [id, list] : doc.at("sets").items()) out.sets[id] = list.get<std::vector<std::string>>();
  return out;
}

// "core:window:allow-start-dragging" -> "window.start_dragging"; sets expand recursively.
void resolve(const PermissionSets& sets, const std::string& id, std::vector<std::string>& ops, int depth = 0) {
  if (depth > 8) fail("permission set nesting too deep at " + id);
  if (auto it = sets.sets.find(id); it != sets.sets.end()) {
    for (const auto& inner : it->second) resolve(sets, inner, ops, depth + 1);
    return;
  }
  const auto marker = id.rfind(":allow-");
  if (marker == std::string::npos) fail("unknown permission " + id);
  const std::string prefix = id.substr(0, marker);
  auto plugin = sets.prefix_to_plugin.find(prefix);
  if (plugin == sets.prefix_to_plugin.end()) fail("unknown permission " + id);
  std::string command = id.substr(marker + 7);
  std::replace(command.begin(), command.end(), '-', '_');
  if (!sets.commands.at(plugin->second).contains(command)) fail("unknown permission " + id);
  ops.push_back(plugin->second + "." + command);
}

Json resolve_grant(const Json& capability, const PermissionSets& sets) {
  const Json& windows = capability.at("windows");
  if (!windows.is_array() || windows.size() != 1) fail("capability: exactly one window expected");
  std::map<std::string, std::vector<std::string>> operations;
  for (const Json& entry : capability.at("permissions")) {
    std::vector<std::string> ops;
    std::vector<std::string> scope;
    if (entry.is_string()) {
      resolve(sets, entry.get<std::string>(), ops);
    } else {
      resolve(sets, entry.at("identifier").get<std::string>(), ops);
      for (const Json& allowed : entry.value("allow", Json::array()))
        scope.push_back(allowed.at("url").get<std::string>());
      if (entry.contains("deny")) fail("capability: deny scopes are not supported");
    }
    for (const auto& op : ops) {
      auto& patterns = operations[op];
      patterns.insert(patterns.end(), scope.begin(), scope.end());
    }
  }
  Json ops = Json::object();
  for (const auto& [op, patterns] : operations) ops[op] = patterns;
  return Json{{"window", windows[0]}, {"operations", ops}};
}

int generate_config(const fs::path& app_file, const fs::path& capability_file, const fs::path& sets_file,
                    const fs::path& out, const std::vector<std::string>& update) {
  Json app = read_json(app_file);
  check_config(app);
  set_update_settings(app, update.at(0), update.at(1), update.at(2));
  const Json grant = resolve_grant(read_json(capability_file), load_sets(read_json(sets_file)));
  std::string cpp =
      "// Generated from config/ by quilm_generate; do not edit.\n"
      "#include \"shell/generated.h\"\n\n"
      "namespace quilm::shell::generated {\n\n"
      "extern const std::string_view kAppConfig;\n"
      "const std::string_view kAppConfig = " +
      cpp_literal(app.dump()) +
      ";\n\n"
      "extern const std::string_view kResolvedGrant;\n"
      "const std::string_view kResolvedGrant = " +
      cpp_literal(grant.dump()) + ";\n\n}  // namespace quilm::shell::generated\n";
  write_if_changed(out, cpp);
  return 0;
}

// ---- assets ----

int generate_assets(const fs::path& dist, const fs::path& bridge_file, const fs::path& out) {
  std::map<std::string, fs::path> files;  // key -> file, sorted by key
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    files["/" + fs::relative(entry.path(), dist).generic_string()] = entry.path();
  }
  if (!files.contains("/index.html")) fail(dist.string() + " has no index.html");
  const std::string bridge = read_all(bridge_file);

  std::string cpp =
      "// Generated from the web build by quilm_generate; do not edit.\n"
      "#include \"shell/assets.h\"\n"
      "#include \"shell/generated.h\"\n\n"
      "namespace quilm::shell {\n"
      "namespace {\n\n";
  std::string table;
  int index = 0;
  for (const auto& [key, file] : files) {
    const std::string packed = brotli(read_all(file));
    cpp += "// " + key + "\nconst unsigned char blob" + std::to_string(index) + "[] = {\n" + bytes_array(packed) +
           "};\n\n";
    table += "    {" + cpp_literal(key) + ", blob" + std::to_string(index) + "},\n";
    ++index;
  }
  cpp += "const EmbeddedAsset entries[] = {\n" + table + "};\n\n}  // namespace\n\n";
  cpp +=
      "const AssetTable& embedded_assets() {\n"
      "  static const AssetTable table{entries};\n"
      "  return table;\n"
      "}\n\n"
      "namespace generated {\n\n"
      "extern const std::string_view kIndexScriptHash;\n"
      "const std::string_view kIndexScriptHash = " +
      cpp_literal(sha256_source(bridge)) +
      ";\n\n"
      "extern const std::string_view kBridgeScript;\n"
      "const std::string_view kBridgeScript = " +
      cpp_literal(bridge) + ";\n\n}  // namespace generated\n}  // namespace quilm::shell\n";
  write_if_changed(out, cpp);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 8 && args[0] == "config")
      return generate_config(args[1], args[2], args[3], args[4], {args[5], args[6], args[7]});
    if (args.size() == 4 && args[0] == "assets") return generate_assets(args[1], args[2], args[3]);
    std::cerr << "usage: quilm_generate config APP CAPABILITY SETS OUT ENDPOINT KEY_FILE KEY_BASE64 | assets DIST BRIDGE OUT\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "quilm_generate: " << e.what() << "\n";
    return 1;
  }
}
