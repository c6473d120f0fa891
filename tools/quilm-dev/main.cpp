// quilm-dev: calls one library function per subcommand and prints one JSON line,
// {"ok":true,...} or {"ok":false,"error":TEXT}; exits 0 on success, 1 otherwise.
//
//   quilm-dev copy-dir FROM TO               copy_dir_recursive
//   quilm-dev restore SNAPSHOT DIR           restore_snapshot (the rollback's copy)
//   quilm-dev extract ARCHIVE DIR            extract_tar_checked
//   quilm-dev zip-entry ZIP NAME MAX OUT     read_zip_entry, the bytes streamed into OUT
//   quilm-dev fetch [--trust-ca F] [--route H=P]... --hosts manifest|modrinth|curseforge --cap N
//             [--size N --sha512 HEX] URL OUT
//                                            fetch_allowed_to_file (streamed, size and digest matched)
//   quilm-dev pack-manifest FILE             the pack rules: client files and their manual entries
//   quilm-dev capture DATA COMMAND           spawn_local of COMMAND (in DATA, its database there) under its
//                                            keeper, until its exit is collected: the console lines stored

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/digest.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json_write.h"
#include "base/os_error.h"
#include "base/zip_reader.h"
#include "seams/http_seams.h"
#include "core/runtime.h"
#include "db/database.h"
#include "server/definitions.h"
#include "server/launch.h"
#include "server/process_table.h"
#include "packs/guarded_download.h"
#include "packs/pack.h"
#include "packs/pack_files.h"
#include "updater/archive.h"
#include "updater/snapshot.h"

namespace {

using Args = std::vector<std::string>;
// The fields after "ok":true, written into the open object; or the error text.
using Result = std::expected<std::function<void(quilm::base::json::Writer&)>, std::string>;

Result no_fields() {
  return [](quilm::base::json::Writer&) {};
}

Result copy_dir(const Args& args) {
  if (auto done = quilm::updater::copy_dir_recursive(args[0], args[1]); !done) {
    return std::unexpected(quilm::base::os_error_text(done.error()));
  }
  return no_fields();
}

Result restore(const Args& args) {
  if (auto done = quilm::updater::restore_snapshot(args[0], args[1]); !done) return std::unexpected(done.error());
  return no_fields();
}

Result extract(const Args& args) {
  if (auto done = quilm::updater::extract_tar_checked(args[0], args[1]); !done) return std::unexpected(done.error());
  return no_fields();
}

Result zip_entry(const Args& args) {
  std::uint64_t max = 0;
  const std::string& text = args[2];
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), max);
  if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected("MAX must be a byte count");
  std::ofstream out(args[3], std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("Write failed: " + args[3]);
  auto bytes = quilm::base::read_zip_entry(args[0], args[1], max,
                                           [&](std::string_view piece) -> std::expected<void, std::string> {
                                             out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                                             if (!out) return std::unexpected("Write failed: " + args[3]);
                                             return {};
                                           });
  if (!bytes) return std::unexpected(bytes.error());
  out.close();
  if (!out) return std::unexpected("Write failed: " + args[3]);
  return [size = *bytes](quilm::base::json::Writer& w) { w.field("bytes", size); };
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Runs an awaitable on the runtime and waits for it (the HTTP layer needs its runtime).
template <typename T>
T run_on_runtime(boost::asio::awaitable<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(
      quilm::core::new_strand(),
      [&done, task = std::move(task)]() mutable -> boost::asio::awaitable<void> { done.set_value(co_await std::move(task)); },
      boost::asio::detached);
  return result.get();
}

Result fetch(const Args& args) {
  constexpr const char* kUsage =
      "usage: quilm-dev fetch [--trust-ca F] [--route H=P]... --hosts manifest|modrinth|curseforge --cap N "
      "[--size N --sha512 HEX] URL OUT";
  std::optional<quilm::packs::HostList> hosts;
  std::optional<std::uint64_t> cap;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha512;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (!word.starts_with("--")) {
      positional.push_back(word);
      continue;
    }
    if (i + 1 >= args.size()) return std::unexpected(word + " needs a value");
    const std::string& value = args[++i];
    if (word == "--trust-ca") {
      auto pem = quilm::base::read_whole_file(value);
      if (!pem) return std::unexpected("--trust-ca " + value + ": " + pem.error());
      quilm::seams::trust_ca_pem(std::move(*pem));
    } else if (word == "--route") {
      const auto equals = value.find('=');
      const auto port = equals == std::string::npos ? std::nullopt : parse_count(value.substr(equals + 1));
      if (equals == 0 || !port || *port == 0 || *port > 65535) return std::unexpected("--route expects HOST=PORT");
      quilm::seams::route_host_to_loopback(value.substr(0, equals),
                                                            static_cast<std::uint16_t>(*port));
    } else if (word == "--hosts") {
      if (value == "manifest") hosts = quilm::packs::kPackManifestHosts;
      else if (value == "modrinth") hosts = quilm::packs::kModrinthCdnHosts;
      else if (value == "curseforge") hosts = quilm::packs::kCurseForgeCdnHosts;
      else return std::unexpected("--hosts expects manifest, modrinth or curseforge");
    } else if (word == "--cap") {
      if (!(cap = parse_count(value))) return std::unexpected("--cap must be a byte count");
    } else if (word == "--size") {
      if (!(size = parse_count(value))) return std::unexpected("--size must be a byte count");
    } else if (word == "--sha512") {
      sha512 = value;
    } else {
      return std::unexpected(kUsage);
    }
  }
  if (!hosts || !cap || positional.size() != 2 || size.has_value() != sha512.has_value())
    return std::unexpected(kUsage);

  auto client = quilm::packs::pack_http_client();
  if (!client) return std::unexpected(client.error());
  // The pack-file path of the connect flow: streamed to OUT, replaced only when size and digest match.
  auto fetched = run_on_runtime(quilm::packs::fetch_allowed_to_file(*client, positional[0], *hosts, *cap,
                                                                    positional[1], {.size = size, .sha512 = sha512}));
  if (!fetched) return std::unexpected(fetched.error().text);
  return [fetched = std::move(*fetched)](quilm::base::json::Writer& w) {
    w.field("bytes", fetched.size).field("sha512", fetched.sha512);
  };
}

// The manifest read and accepted as the connect flow reads it.
Result pack_manifest(const Args& args) {
  auto bytes = quilm::base::read_whole_file(args[0]);
  if (!bytes) return std::unexpected(bytes.error());
  auto pack = quilm::packs::load_pack_manifest(*bytes);
  if (!pack) return std::unexpected(pack.error());
  std::vector<std::string> paths;
  std::vector<quilm::packs::ManualDownload> manual;
  for (const auto& file : pack->files) {
    if (!quilm::packs::is_client_file(file)) continue;
    paths.push_back(file.path);
    manual.push_back(quilm::packs::manual_download_entry(file));
  }
  return [paths = std::move(paths), manual = std::move(manual)](quilm::base::json::Writer& w) {
    w.field("clientFiles", paths);
    quilm::packs::write_manual_downloads(w, "manual", manual);
  };
}

// A server's whole run under console capture, as a launched server's: it ends once the exit is collected.
Result capture(const Args& args) {
  if (auto opened = quilm::db::init_db(args[0]); !opened) return std::unexpected(opened.error());
  quilm::server::ServerConfig config;
  config.id = "capture";
  config.launch.type = quilm::server::LaunchType::local_process;
  config.launch.command = args[1];
  config.install_path.current() = args[0];
  if (auto launched = quilm::server::spawn_local(config); !launched) return std::unexpected(launched.error());
  while (quilm::server::process_table().with_lock(
      [](quilm::server::ProcessTable::Map& map) { return map.at("capture").keeper != nullptr; })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto conn = quilm::db::db_conn();
  auto stored = conn->query_value<std::int64_t>("SELECT count(*) FROM server_logs WHERE server_id = 'capture'");
  if (!stored) return std::unexpected(stored.error().message);
  return [lines = *stored](quilm::base::json::Writer& w) { w.field("stored", lines); };
}

// The arity of a subcommand that reads options and counts its own words.
constexpr std::size_t kWithOptions = static_cast<std::size_t>(-1);

struct Command {
  std::size_t arity;
  const char* usage;
  Result (*run)(const Args&);
};

const std::map<std::string_view, Command>& commands() {
  static const std::map<std::string_view, Command> table{
      {"copy-dir", {2, "copy-dir FROM TO", copy_dir}},
      {"restore", {2, "restore SNAPSHOT DIR", restore}},
      {"extract", {2, "extract ARCHIVE DIR", extract}},
      {"zip-entry", {4, "zip-entry ZIP NAME MAX OUT", zip_entry}},
      {"fetch", {kWithOptions, "fetch [OPTIONS] URL OUT", fetch}},
      {"pack-manifest", {1, "pack-manifest FILE", pack_manifest}},
      {"capture", {2, "capture DATA COMMAND", capture}},
  };
  return table;
}

std::string usage() {
  std::string text = "usage: quilm-dev";
  const char* separator = " ";
  for (const auto& [name, command] : commands()) {
    text += separator;
    text += command.usage;
    separator = " | ";
  }
  return text;
}

int print(const Result& result) {
  quilm::base::json::Writer w;
  w.begin_object().field("ok", result.has_value());
  if (result)
    (*result)(w);
  else
    w.field("error", result.error());
  w.end_object();
  std::puts(w.take().c_str());
  return result ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Args words(argv + 1, argv + argc);
  if (words.empty()) return print(std::unexpected(usage()));
  const auto found = commands().find(words[0]);
  if (found == commands().end() || (found->second.arity != kWithOptions && words.size() - 1 != found->second.arity)) return print(std::unexpected(usage()));
  return print(found->second.run(Args(words.begin() + 1, words.end())));
}
