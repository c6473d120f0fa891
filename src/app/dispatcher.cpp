/*
 * Routes a call from the page to the function that carries it out. A table maps the command name
 * to a small lambda that fixes the body, its argument types and their JSON keys; the arguments are
 * decoded in key order and the outcome goes to the invocation's resolver. Synchronous commands are
 * answered before invoke_handler returns, while asynchronous ones take the invocation with them
 * into a task. Failures in the arguments reach the page through the same resolver, and the body is
 * then not run.
 */
#include "app/dispatcher.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/json_decode.h"
#include "commands/auth.h"
#include "commands/client_paths.h"
#include "commands/connect.h"
#include "commands/manual_downloads.h"
#include "commands/mods.h"
#include "commands/monitor.h"
#include "commands/panel.h"
#include "commands/profiles.h"
#include "commands/remote.h"
#include "commands/servers.h"
#include "commands/settings.h"
#include "commands/updater.h"
#include "core/command_result.h"
#include "core/runtime.h"

namespace quilm::app {
namespace {

using nlohmann::json;
using core::CommandResult;
using core::Invocation;
using core::Resolver;
using core::spawn;

// Tells decode_arg at compile time whether a key may be left out: the value is true for OptInt and
// OptText, false for Text or bool.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Decodes the argument `key` of the invocation as T, with the bridge's texts.
template <typename T>
std::expected<T, std::string> decode_arg(const Invocation& invocation, std::string_view key) {
  // The lookup and the decoding sit in one lambda so that whichever way they fail, the text passes
  // through the single wrapper below.
  auto decoded = [&]() -> std::expected<T, std::string> {
    if (!invocation.args) {
      return std::unexpected(fmt::format(
          "command {} expected a value for key {} but the IPC call used a bytes payload", invocation.command,
          key));
    }
    const json& args = *invocation.args;
    const json* value = nullptr;
    // Arguments that are JSON but not an object, such as an array, leave value null and are
    // treated as if the key were missing.
    if (args.is_object()) {
      auto it = args.find(std::string(key));
      if (it != args.end()) value = &*it;
    }
    if (value == nullptr) {
      // A missing key is an empty optional for optional types and an error for the others. A key
      // that is present with a JSON null is not missing: it goes on to the decoder.
      if constexpr (IsOptional<T>::value) {
        return T{};
      } else {
        return std::unexpected(fmt::format("command {} missing required key {}", invocation.command, key));
      }
    }
    return base::json::decode<T>(*value);
  }();
  // Puts the key and command in front of the inner text. For get_server called without its id the
  // page gets: invalid args `id` for command `get_server`: command get_server missing required key
  // id.
  if (!decoded) {
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: {}", key, invocation.command, decoded.error()));
  }
  return decoded;
}

// One key for each argument type. Extra keys do not compile, but a forgotten one would be an empty
// string_view, so each table entry must list as many keys as types.
template <typename... Ts>
using Keys = std::array<std::string_view, sizeof...(Ts)>;

// Decodes every argument in order; the first failure stops the decoding.
template <typename... Ts, std::size_t... I>
std::expected<std::tuple<Ts...>, std::string> decode_all(const Invocation& invocation,
                                                         [[maybe_unused]] const Keys<Ts...>& keys,
                                                         std::index_sequence<I...>) {
  // The tuple is built first and filled afterwards, so every argument type needs a default
  // constructor and move assignment.
  std::tuple<Ts...> values;
  std::string error;
  // The fold over && runs from left to right and stops at the first false, so error holds the text
  // of the first bad argument: set_setting with neither key present reports only `key`. For a
  // command without arguments the fold is empty and true, so its payload is not looked at,
  // whatever its form.
  const bool ok = ([&] {
    auto value = decode_arg<Ts>(invocation, keys[I]);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    std::get<I>(values) = std::move(*value);
    return true;
  }() && ...);
  if (!ok) return std::unexpected(std::move(error));
  return values;
}

// Uses up the result and calls exactly one of resolve and reject.
void answer(Resolver& resolver, CommandResult result) {
  if (result) {
    resolver.resolve(std::move(result->text));
  } else {
    resolver.reject(std::move(result.error()));
  }
}

// Synchronous command: decode, run the body on this thread, answer before returning.
template <auto Body, typename... Ts>
void run_sync(Invocation& invocation, const Keys<Ts...>& keys) {
  // All arguments are decoded before the body starts, so a bad last argument cannot leave the
  // command half done.
  auto args = decode_all<Ts...>(invocation, keys, std::index_sequence_for<Ts...>{});
  if (!args) {
    invocation.resolver->reject(std::move(args.error()));
    return;
  }
  // The tuple is moved, so the body receives its arguments as rvalues, in the order of the keys.
  answer(*invocation.resolver, std::apply(Body, std::move(*args)));
}

// The task of an asynchronous command: decodes only when it first runs, then awaits the body.
template <auto Body, typename... Ts>
boost::asio::awaitable<void> async_task(Invocation invocation, Keys<Ts...> keys) {
  // The invocation and the keys are parameters by value, which places them in the coroutine frame.
  // The task can run after the table's lambda has returned, when references to its temporary key
  // array would dangle. Copying the array is enough, since its string_views point to string
  // literals.
  auto args = decode_all<Ts...>(invocation, keys, std::index_sequence_for<Ts...>{});
  if (!args) {
    invocation.resolver->reject(std::move(args.error()));
    co_return;
  }
  // args stays in this frame until the body has finished, so it outlives the awaited call.
  CommandResult result = co_await std::apply(Body, std::move(*args));
  answer(*invocation.resolver, std::move(result));
}

// Asynchronous command: the whole invocation moves into a detached task on the runtime.
template <auto Body, typename... Ts>
void start_async(Invocation& invocation, const Keys<Ts...>& keys) {
  // Returns without waiting for the answer. The caller's invocation is moved from here and must
  // not be used afterwards, unlike with run_sync.
  spawn(async_task<Body, Ts...>(std::move(invocation), keys));
}

using Handler = void (*)(Invocation&);
using Text = std::string;
using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;

namespace c = commands;

// The command table: names as the page sends them, argument keys in decoding order, grouped by the file
// of commands/ that holds their bodies. run_sync answers on the calling thread, start_async on the runtime.
const std::unordered_map<std::string_view, Handler>& command_table() {
  // Built once, on the first call, and deliberately left on the heap: it is not destroyed at exit,
  // so a late lookup still finds it valid. The lambdas must capture nothing, or they would not
  // convert to the plain function pointer Handler.
  static const auto* table = new std::unordered_map<std::string_view, Handler>{
      // commands/servers.cpp: server list and detail, launch, stop, restart.
      {"list_servers", [](Invocation& i) { run_sync<c::list_servers>(i, {}); }},
      {"get_server", [](Invocation& i) { run_sync<c::get_server, Text>(i, {"id"}); }},
      {"update_server_install_path",
       [](Invocation& i) { run_sync<c::update_server_install_path, Text, Text>(i, {"id", "path"}); }},
      {"get_server_logs",
       [](Invocation& i) { run_sync<c::get_server_logs, Text, OptInt>(i, {"serverId", "limit"}); }},
      {"launch_server", [](Invocation& i) { start_async<c::launch_server, Text>(i, {"id"}); }},
      {"stop_server", [](Invocation& i) { start_async<c::stop_server, Text>(i, {"id"}); }},
      {"restart_server", [](Invocation& i) { start_async<c::restart_server, Text>(i, {"id"}); }},
      // commands/monitor.cpp: metrics, status, players.
      {"get_metrics", [](Invocation& i) { run_sync<c::get_metrics>(i, {}); }},
      {"get_server_status", [](Invocation& i) { run_sync<c::get_server_status, Text>(i, {"id"}); }},
      {"get_player_list", [](Invocation& i) { start_async<c::get_player_list, Text>(i, {"serverId"}); }},
      // commands/remote.cpp: console commands and console passwords.
      {"send_rcon_command",
       [](Invocation& i) { start_async<c::send_rcon_command, Text, Text>(i, {"serverId", "command"}); }},
      {"save_rcon_password",
       [](Invocation& i) { run_sync<c::save_rcon_password, Text, Text>(i, {"serverId", "password"}); }},
      {"get_rcon_password", [](Invocation& i) { run_sync<c::get_rcon_password, Text>(i, {"serverId"}); }},
      // commands/updater.cpp: update check, update, rollback.
      {"check_server_update",
       [](Invocation& i) { start_async<c::check_server_update, Text>(i, {"serverId"}); }},
      {"apply_server_update",
       [](Invocation& i) { start_async<c::apply_server_update, Text>(i, {"serverId"}); }},
      {"rollback_server", [](Invocation& i) { start_async<c::rollback_server, Text>(i, {"serverId"}); }},
      // commands/mods.cpp: server mods and the download page.
      {"list_mods", [](Invocation& i) { run_sync<c::list_mods, Text>(i, {"serverId"}); }},
      {"toggle_mod",
       [](Invocation& i) { run_sync<c::toggle_mod, Text, Text, bool>(i, {"serverId", "modId", "enabled"}); }},
      {"open_download_page", [](Invocation& i) { run_sync<c::open_download_page, Text>(i, {"url"}); }},
      {"check_mod_updates", [](Invocation& i) { start_async<c::check_mod_updates, Text>(i, {"serverId"}); }},
      {"download_mod",
       [](Invocation& i) { start_async<c::download_mod, Text, Text>(i, {"serverId", "modId"}); }},
      {"install_server_mods",
       [](Invocation& i) { start_async<c::install_server_mods, Text>(i, {"serverId"}); }},
      // commands/manual_downloads.cpp: the import of manual downloads.
      {"import_manual_downloads",
       [](Invocation& i) { run_sync<c::import_manual_downloads, Text>(i, {"serverId"}); }},
      // commands/settings.cpp: settings.
      {"get_setting", [](Invocation& i) { run_sync<c::get_setting, Text>(i, {"key"}); }},
      {"set_setting", [](Invocation& i) { run_sync<c::set_setting, Text, Text>(i, {"key", "value"}); }},
      // commands/profiles.cpp: configuration profiles.
      {"list_profiles", [](Invocation& i) { run_sync<c::list_profiles, Text>(i, {"serverId"}); }},
      {"create_profile", [](Invocation& i) {
         // Types, keys and the body's parameters are matched by position alone. With three Text
         // arguments, swapping "name" and "configJson" would still compile and hand the body the
         // wrong values.
         run_sync<c::create_profile, Text, Text, Text>(i, {"serverId", "name", "configJson"});
       }},
      {"activate_profile", [](Invocation& i) { run_sync<c::activate_profile, Text>(i, {"profileId"}); }},
      // commands/auth.cpp: sign-in, sign-out, the local credential.
      {"login", [](Invocation& i) { start_async<c::login, c::LoginPayload>(i, {"payload"}); }},
      {"logout", [](Invocation& i) { start_async<c::logout>(i, {}); }},
      {"get_current_user", [](Invocation& i) { run_sync<c::get_current_user>(i, {}); }},
      {"has_local_credential", [](Invocation& i) { run_sync<c::has_local_credential>(i, {}); }},
      {"set_local_credential", [](Invocation& i) {
         // setupKey may be left out and then reaches the body as an empty optional; a missing
         // username or password rejects the call.
         run_sync<c::set_local_credential, Text, Text, OptText>(i, {"username", "password", "setupKey"});
       }},
      // commands/panel.cpp: panel sync, join, news, changelog, problem reports.
      {"sync_servers", [](Invocation& i) { start_async<c::sync_servers>(i, {}); }},
      {"join_server", [](Invocation& i) { start_async<c::join_server, Text>(i, {"serverId"}); }},
      {"fetch_launcher_news",
       [](Invocation& i) { start_async<c::fetch_launcher_news, Text>(i, {"serverId"}); }},
      {"fetch_launcher_changelog",
       [](Invocation& i) { start_async<c::fetch_launcher_changelog, Text>(i, {"serverId"}); }},
      {"submit_bug_report",
       [](Invocation& i) { start_async<c::submit_bug_report, c::BugReportPayload>(i, {"payload"}); }},
      // commands/connect.cpp: the connect flow.
      {"connect_to_server", [](Invocation& i) { start_async<c::connect_to_server, Text>(i, {"serverId"}); }},
      // commands/client_paths.cpp: game-client paths and game-folder detection.
      {"get_game_client_paths",
       [](Invocation& i) { run_sync<c::get_game_client_paths, Text>(i, {"serverId"}); }},
      {"detect_game_folder", [](Invocation& i) { run_sync<c::detect_game_folder, Text>(i, {"engine"}); }},
      {"detect_all_game_folders", [](Invocation& i) { run_sync<c::detect_all_game_folders>(i, {}); }},
  };
  return *table;
}

}  // namespace

// The result says only whether the name is in the table, not whether the command succeeded.
bool invoke_handler(Invocation& invocation) {
  const auto& table = command_table();
  auto it = table.find(std::string_view(invocation.command));
  // The resolver has not been used at this point, so answering an unknown command is left to the
  // caller.
  if (it == table.end()) return false;
  // After this call the invocation may have been moved into a task, so nothing below reads it.
  it->second(invocation);
  return true;
}

}  // namespace quilm::app
