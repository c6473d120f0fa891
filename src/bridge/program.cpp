/*
 * Starts the bridge as a console program: the command line is turned into one set of arguments,
 * the data folder is locked, the app is built and set up, and the HTTP server is started over it.
 * Helpers report failure as an error string in std::expected, and only run_headless prints it and
 * picks the exit code. Options are checked in full before the lock is taken, and the lock is held
 * before packs are stored or setup runs. Once the server listens, one JSON line goes to standard
 * output and the main thread only sleeps.
 */
#include "bridge/program.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/crash_hook.h"
#include "app/data_lock.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/lower_case.h"
#include "core/panic.h"
#include "packs/pack.h"
#include "seams/http_seams.h"
#include "bridge/headless_server.h"

namespace quilm::bridge {

using OrderedJson = nlohmann::ordered_json;

namespace {

// Everything the command line yields. Parsing only reads files and fills this in; the trust, route
// and pack entries take effect later, through install_test_seams and seed_pack_cache.
struct Arguments {
  HeadlessOptions options;
  std::optional<std::filesystem::path> resource_dir;
  // Test seams: certificates trusted besides the system's (PEM), hosts routed to loopback ports.
  std::vector<std::string> trusted_ca_pems;
  std::vector<std::pair<std::string, std::uint16_t>> routes;
  std::vector<std::pair<std::string, std::filesystem::path>> seed_packs;  // server id, manifest file
};

// Reads each manifest by the pack rules and caches it as a connect would.
std::expected<void, std::string> seed_pack_cache(const Arguments& args) {
  // Stops at the first manifest that fails to read or load. Packs stored before it stay stored,
  // and run_headless then exits with 2.
  for (const auto& [server_id, file] : args.seed_packs) {
    auto bytes = base::read_whole_file(file);
    if (!bytes) return std::unexpected(fmt::format("--seed-pack {}: {}", file.string(), bytes.error()));
    auto pack = packs::load_pack_manifest(*bytes);
    if (!pack) return std::unexpected(fmt::format("--seed-pack {}: {}", file.string(), pack.error()));
    packs::pack_cache_store(server_id, std::move(*pack));
  }
  return {};
}

std::expected<std::string, std::string> read_ca_file(const std::string& path) {
  auto text = base::read_whole_file(path);
  // Only the PEM marker is looked for here; the certificate itself is not parsed. An unreadable
  // file and one without the marker give the same message.
  if (!text || text->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return std::unexpected(fmt::format("--trust-ca {}: not a readable PEM certificate file", path));
  return std::move(*text);
}

// A minisign public-key file, kept as the Base64 of its text like the build's own key.
std::expected<std::string, std::string> read_key_file(const std::string& path) {
  auto text = base::read_whole_file(path);
  if (!text || !text->starts_with("untrusted comment: "))
    return std::unexpected(fmt::format("--update-pubkey {}: not a readable minisign public-key file", path));
  return std::move(*text);
}

// The first line of the file, without its line end.
std::expected<std::string, std::string> read_token_file(const std::string& path) {
  auto text = base::read_whole_file(path);
  if (!text) return std::unexpected(fmt::format("--token-file {}: {}", path, text.error()));
  // Without a line feed, find gives npos and substr takes the whole text. "abc\r\nrest" gives
  // "abc\r", and the next step drops the carriage return.
  std::string token = text->substr(0, text->find('\n'));
  if (token.ends_with('\r')) token.pop_back();
  if (token.empty()) return std::unexpected(fmt::format("--token-file {}: the file holds no token", path));
  return token;
}

// The token from the environment when no option gave one; the variable is removed either way, so that
// nothing the bridge starts inherits it.
std::expected<void, std::string> take_token_variable(HeadlessOptions& options) {
  const char* value = std::getenv(kTokenVariable);
  if (value == nullptr) return {};
  // Copied before the variable is removed, since unsetenv may invalidate the pointer getenv
  // returned.
  std::string token = value;
  unsetenv(kTokenVariable);
  // A token from an option wins, and then even an empty variable is accepted. Without such an
  // option, a variable that is set but empty is an error rather than the same as unset.
  if (!options.token.empty()) return {};
  if (token.empty()) return std::unexpected(fmt::format("{} must not be empty", kTokenVariable));
  options.token = std::move(token);
  return {};
}

std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_route(const std::string& value) {
  const auto eq = value.rfind('=');
  unsigned port = 0;
  const char* end = value.data() + value.size();
  // The port must be digits right up to the end of the value. An empty or overflowing number
  // leaves port at 0, so the port == 0 test refuses those too: "a.test=8443" passes, while
  // "a.test=", "a.test=84x" and "a.test=99999999999" fail.
  if (eq == std::string::npos || eq == 0 || std::from_chars(value.data() + eq + 1, end, port).ptr != end ||
      port == 0 || port > 65535)
    return std::unexpected("--route expects HOST=PORT");
  // The host is lower-cased here, so "Example.test=8443" is routed as "example.test".
  return std::pair{base::ascii_lower(std::string_view(value).substr(0, eq)), static_cast<std::uint16_t>(port)};
}

// Must run before anything connects out, so that the first connection already sees the extra
// certificates and routes; run_headless calls it before the app context is built.
void install_test_seams(const Arguments& args) {
  for (const auto& pem : args.trusted_ca_pems) seams::trust_ca_pem(pem);
  for (const auto& [host, port] : args.routes) seams::route_host_to_loopback(host, port);
}

std::expected<Arguments, std::string> parse_arguments(int argc, char** argv) {
  Arguments out;
  bool token_given = false;
  // Options come strictly in pairs of name and value, with no flags that stand alone. The value is
  // taken before the name is looked at, so an unknown option at the very end is reported as
  // needing a value.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", arg));
    const std::string value = argv[++i];
    if (arg == "--listen") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) return std::unexpected("--listen expects HOST:PORT");
      out.options.host = value.substr(0, colon);
      if (out.options.host != "127.0.0.1" && out.options.host != "localhost")
        return std::unexpected("--listen accepts loopback addresses only (127.0.0.1)");
      // The numeric form is kept, so binding needs no name lookup.
      if (out.options.host == "localhost") out.options.host = "127.0.0.1";
      try {
        std::size_t used = 0;
        out.options.port = std::stoi(value.substr(colon + 1), &used);
        // stoi stops quietly at the first character that is no digit, so used must cover all the
        // text after the colon: "80x" gives 80 with used 1 less than the length. The throw joins
        // stoi's own exceptions for empty or too large numbers, giving one message. Port 0 is
        // allowed and asks for a free port.
        if (used != value.size() - colon - 1 || out.options.port < 0 || out.options.port > 65535) throw 0;
      } catch (...) {
        return std::unexpected("--listen expects HOST:PORT");
      }
    } else if (arg == "--resource-dir") {
      out.resource_dir = std::filesystem::path(value);
    } else if (arg == "--token" || arg == "--token-file") {
      // One flag covers both spellings, so a second token is refused even when it is the same, and
      // the order of options never decides which one counts.
      if (token_given) return std::unexpected("give the token once, by --token or --token-file");
      token_given = true;
      if (arg == "--token") {
        if (value.empty()) return std::unexpected("--token must not be empty");
        out.options.token = value;
      } else {
        auto token = read_token_file(value);
        if (!token) return std::unexpected(std::move(token.error()));
        out.options.token = std::move(*token);
      }
    } else if (arg == "--update-endpoint") {
      out.options.update_endpoint = value;
    } else if (arg == "--update-pubkey") {
      auto key = read_key_file(value);
      if (!key) return std::unexpected(std::move(key.error()));
      out.options.update_pubkey = base::base64_encode(*key);
    } else if (arg == "--update-target") {
      out.options.update_target = std::filesystem::path(value);
    } else if (arg == "--trust-ca") {
      auto pem = read_ca_file(value);
      if (!pem) return std::unexpected(std::move(pem.error()));
      out.trusted_ca_pems.push_back(std::move(*pem));
    } else if (arg == "--route") {
      auto route = parse_route(value);
      if (!route) return std::unexpected(std::move(route.error()));
      out.routes.push_back(std::move(*route));
    } else if (arg == "--seed-pack") {
      // Split at the first equals sign, unlike --route, so the file path may hold more of them:
      // "srv=/tmp/a=b.json" gives server "srv" and file "/tmp/a=b.json".
      const auto equals = value.find('=');
      if (equals == std::string::npos || equals == 0) return std::unexpected("--seed-pack expects SERVER=FILE");
      out.seed_packs.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else {
      return std::unexpected(fmt::format("unknown option {}", arg));
    }
  }
  // Done after the loop, when it is known whether an option gave a token.
  if (auto taken = take_token_variable(out.options); !taken) return std::unexpected(std::move(taken.error()));
  return out;
}

}  // namespace

// Exit code 2 means bad options or a bad seed pack, 1 a data folder that could not be locked or an
// address that could not be bound. A failed setup ends in a panic instead. After a successful
// start it does not return.
int run_headless(int argc, char** argv) {
  // Taken first and handed to lock_data_folder below, which needs to know whether this process is
  // a relaunch.
  const bool relaunched = app::take_relaunch_mark();
  core::install_terminate_handler();
  app::install_crash_hook();
  core::set_thread_name("main");
  auto args = parse_arguments(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "quilm-headless: %s\nusage: quilm-headless [--listen 127.0.0.1:PORT] [--resource-dir DIR] "
                 "[--token TOKEN | --token-file FILE]\n"
                 "       [--trust-ca FILE]... [--route HOST=PORT]... [--seed-pack SERVER=FILE]...\n"
                 "       [--update-endpoint URL] [--update-pubkey FILE] [--update-target PATH]\n"
                 "The token may also come from the environment variable %s.\n",
                 args.error().c_str(), kTokenVariable);
    return 2;
  }
  const app::SetupPaths paths = app::default_setup_paths(args->resource_dir);
  if (auto locked = app::lock_data_folder(paths, relaunched); !locked) {
    std::fprintf(stderr, "%s\n", locked.error().c_str());
    return 1;
  }
  install_test_seams(*args);
  if (auto seeded = seed_pack_cache(*args); !seeded) {
    std::fprintf(stderr, "quilm-headless: %s\n", seeded.error().c_str());
    return 2;
  }

  // Static, so the context outlives this frame for other threads. The server is constructed after
  // it and refers to it, so on the exit path after a failed start the server is destroyed first.
  static shell::AppContext context = app::build_on_config_thread(shell::build_app_context);
  if (auto done = app::setup_app(paths); !done)
    core::panic("Failed to setup app: " + done.error());

  static HeadlessServer server(context, args->options, app::invoke_handler);
  if (!server.start()) {
    std::fprintf(stderr, "quilm-headless: cannot listen on %s:%d\n", args->options.host.c_str(), args->options.port);
    return 1;
  }
  // Printed only after start succeeded, so a reader of this line can connect at once. std::endl
  // flushes, without which a parent reading through a pipe could wait forever, since the process
  // does not end by itself.
  std::cout << OrderedJson{{"url", server.url()}, {"token", server.token()}}.dump() << std::endl;
  // The server works on other threads; returning from here would end the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace quilm::bridge
