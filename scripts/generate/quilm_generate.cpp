// Build-time generator: turns config/ and the web build into C++.
//
//   quilm_generate config APP_JSON CAPABILITY_JSON PERMISSION_SETS_JSON OUT_CPP UPDATE_ENDPOINT
//                  UPDATE_PUBKEY_FILE UPDATE_PUBKEY_BASE64
//   quilm_generate assets DIST_DIR BRIDGE_JS OUT_CPP ICON_KEY
//
// The self-update feed and key are build settings: the key comes as a minisign public-key file or as the
// Base64 of one (both empty: a build without self-update). The configuration is kept as checked JSON text that the application parses at start-up; the grant is
// resolved here from the capability and the shell's permission sets. Assets are compressed with Brotli, and
// with gzip for clients that take no Brotli: both forms are served as they are. The window icon is the
// asset ICON_KEY (a PNG) scaled to the usual icon sizes, as raw RGBA rows the window takes without decoding.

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
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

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

std::string gzip(const std::string& data) {
  z_stream stream{};
  // Window bits 15 + 16: the gzip wrapper (no name, modification time 0, so the output is reproducible).
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    fail("gzip compression failed");
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) fail("gzip compression failed");
  return out;
}

constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128};

// The picture scaled to size × size, as RGBA rows without padding.
std::string icon_rgba(GdkPixbuf* picture, int size) {
  GdkPixbuf* with_alpha = gdk_pixbuf_get_has_alpha(picture) ? g_object_ref(picture)
                                                            : gdk_pixbuf_add_alpha(picture, FALSE, 0, 0, 0);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(with_alpha, size, size, GDK_INTERP_HYPER);
  g_object_unref(with_alpha);
  if (scaled == nullptr) fail("cannot scale the window icon");
  std::string rgba;
  const guchar* pixels = gdk_pixbuf_read_pixels(scaled);
  const int stride = gdk_pixbuf_get_rowstride(scaled);
  for (int row = 0; row < size; ++row)
    rgba.append(reinterpret_cast<const char*>(pixels + static_cast<std::ptrdiff_t>(row) * stride),
                static_cast<std::size_t>(size) * 4);
  g_object_unref(scaled);
  return rgba;
}

std::string window_icons_cpp(const fs::path& png) {
  GError* error = nullptr;
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (picture == nullptr) {
    const std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    fail("window icon " + png.string() + ": " + text);
  }
  std::string cpp, table;
  for (const int size : kIconSizes) {
    const std::string name = "icon" + std::to_string(size);
    cpp += "const unsigned char " + name + "[] = {\n" + bytes_array(icon_rgba(picture, size)) + "};\n";
    table += "    {" + std::to_string(size) + ", " + name + "},\n";
  }
  g_object_unref(picture);
  return cpp + "\nconst IconImage icons[] = {\n" + table + "};\n\n";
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

int generate_assets(const fs::path& dist, const fs::path& bridge_file, const fs::path& out, const std::string& icon_key) {
  std::map<std::string, fs::path> files;  // key -> file, sorted by key
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    files["/" + fs::relative(entry.path(), dist).generic_string()] = entry.path();
  }
  if (!files.contains("/index.html")) fail(dist.string() + " has no index.html");
  if (!files.contains(icon_key)) fail(dist.string() + " has no " + icon_key + " for the window icon");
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
    const std::string content = read_all(file);
    const std::string name = "blob" + std::to_string(index);
    cpp += "// " + key + "\nconst unsigned char " + name + "[] = {\n" + bytes_array(brotli(content)) + "};\n" +
           "const unsigned char " + name + "_gz[] = {\n" + bytes_array(gzip(content)) + "};\n\n";
    table += "    {" + cpp_literal(key) + ", " + name + ", " + name + "_gz},\n";
    ++index;
  }
  cpp += "const EmbeddedAsset entries[] = {\n" + table + "};\n\n";
  cpp += window_icons_cpp(files.at(icon_key)) + "}  // namespace\n\n";
  cpp +=
      "const AssetTable& embedded_assets() {\n"
      "  static const AssetTable table{entries};\n"
      "  return table;\n"
      "}\n\n"
      "std::span<const IconImage> embedded_window_icons() { return icons; }\n\n"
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
    if (args.size() == 5 && args[0] == "assets") return generate_assets(args[1], args[2], args[3], args[4]);
    std::cerr << "usage: quilm_generate config APP CAPABILITY SETS OUT ENDPOINT KEY_FILE KEY_BASE64 | "
                 "assets DIST BRIDGE OUT ICON_KEY\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "quilm_generate: " << e.what() << "\n";
    return 1;
  }
}
