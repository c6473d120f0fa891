/*
 * Turns the command line into a listening address, a resource folder and a token, brings up the
 * back end's shared state and then answers commands over HTTP until the process is killed. Options
 * are parsed before setup_app runs, so a bad command line ends with exit code 2 and no set-up. The
 * context comes first, then setup_app, then the server, because commands may arrive as soon as the
 * server listens and they rely on the state that setup_app opened.
 */
#include "app/headless.h"

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/crash_hook.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "core/panic.h"
#include "shell/headless.h"

namespace quilm::app {

using OrderedJson = nlohmann::ordered_json;

namespace {

struct Arguments {
  shell::HeadlessOptions options;
  std::optional<std::filesystem::path> resource_dir;
};

std::expected<Arguments, std::string> parse_arguments(int argc, char** argv) {
  Arguments out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A name in last place is refused before it is recognised, so a lone "--foo" is answered with
    // "--foo needs a value" and not with "unknown option".
    if (i + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", arg));
    const std::string value = argv[++i];
    if (arg == "--listen") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) return std::unexpected("--listen expects HOST:PORT");
      out.options.host = value.substr(0, colon);
      if (out.options.host != "127.0.0.1" && out.options.host != "localhost")
        return std::unexpected("--listen accepts loopback addresses only (127.0.0.1)");
      if (out.options.host == "localhost") out.options.host = "127.0.0.1";
      try {
        std::size_t used = 0;
        out.options.port = std::stoi(value.substr(colon + 1), &used);
        if (used != value.size() - colon - 1 || out.options.port < 0 || out.options.port > 65535) throw 0;
      } catch (...) {
        return std::unexpected("--listen expects HOST:PORT");
      }
    } else if (arg == "--resource-dir") {
      out.resource_dir = std::filesystem::path(value);
    } else if (arg == "--token") {
      if (value.empty()) return std::unexpected("--token must not be empty");
      out.options.token = value;
    } else {
      return std::unexpected(fmt::format("unknown option {}", arg));
    }
  }
  return out;
}

}  // namespace

int run_headless(int argc, char** argv) {
  core::install_terminate_handler();
  install_crash_hook();
  core::set_thread_name("main");
  auto args = parse_arguments(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "quilm-headless: %s\nusage: quilm-headless [--listen 127.0.0.1:PORT] [--resource-dir DIR] "
                 "[--token TOKEN]\n",
                 args.error().c_str());
    return 2;
  }

  static shell::AppContext context = build_on_config_thread(shell::build_app_context);
  if (auto done = setup_app(default_setup_paths(args->resource_dir)); !done)
    core::panic("Failed to setup app: " + done.error());

  static shell::HeadlessServer server(context, args->options, invoke_handler);
  if (!server.start()) {
    std::fprintf(stderr, "quilm-headless: cannot listen on %s:%d\n", args->options.host.c_str(), args->options.port);
    return 1;
  }
  // std::endl flushes; without it a parent reading through a pipe could wait forever, since the
  // loop below never lets the stream close.
  std::cout << OrderedJson{{"url", server.url()}, {"token", server.token()}}.dump() << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace quilm::app
