/*
 * Checks each page operation against the grant before running it, then answers it from the context
 * or the host. Updater operations pass the same check but carry a resolver, which the updater
 * takes over. Application commands take a separate path through the handler.
 */
#include "shell/operations.h"

#include <fmt/format.h>

#include "base/json_write.h"

namespace quilm::shell {
namespace {

inline constexpr std::string_view kShellVersion = "1.0.0";

OpResult checked_operation(const AppContext& context, ShellHost& host, std::string_view op,
                           const nlohmann::json& args) {
  if (auto allowed = authorize(context.grant, context.window.label, op, args); !allowed)
    return std::unexpected(allowed.error());
  // Answers are JSON text, hence the quoting here and the bare false below.
  if (op == "app.name") return base::json::quote(context.name);
  if (op == "app.version") return base::json::quote(context.version);
  if (op == "app.identifier") return base::json::quote(context.identifier);
  if (op == "app.tauri_version") return base::json::quote(kShellVersion);
  if (op == "app.bundle_type") return base::json::quote("deb");
  if (op == "app.supports_multiple_windows") return "false";
  return host.perform(op, args);
}

}  // namespace

OpResult call_operation(const AppContext& context, ShellHost& host, std::string_view op, const nlohmann::json& args) {
  try {
    // A JSON exception from reading the arguments becomes an error answer; exceptions of other
    // types pass through.
    return checked_operation(context, host, op, args);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("invalid arguments for {}: {}", op, e.what()));
  }
}

bool is_updater_operation(std::string_view op) { return op.starts_with("updater."); }

void call_updater_operation(const AppContext& context, SelfUpdater& updater, std::string_view op,
                            const nlohmann::json& args, std::unique_ptr<core::Resolver> resolver) {
  if (auto allowed = authorize(context.grant, context.window.label, op, args); !allowed)
    return resolver->reject(allowed.error());
  updater.call(op, args, std::move(resolver));
}

void CloseListeners::track(std::string_view op, const nlohmann::json& args) {
  if (op != "event.listen" && op != "event.unlisten") return;
  // value() covers a missing key but throws when args is not an object or the key holds another
  // type.
  if (args.value("event", std::string()) != kCloseRequestedEvent) return;
  const auto id = args.value("id", std::int64_t{0});
  if (op == "event.listen") {
    // Listening twice with one id counts once, so a single unlisten removes it.
    ids_.insert(id);
  } else {
    ids_.erase(id);
  }
}

std::string refused_message_text(std::string_view reason) { return fmt::format("invalid message: {}", reason); }

void route_command(const InvokeHandler& handler, std::string command, std::optional<nlohmann::json> args,
                   std::unique_ptr<core::Resolver> resolver) {
  // The command is copied because the not-found text below still needs it.
  core::Invocation invocation{command, std::move(args), std::move(resolver)};
  // A handler that moved the resolver out has taken over the answer, even if it returned false.
  if (!handler(invocation) && invocation.resolver)
    invocation.resolver->reject(fmt::format("Command {} not found", command));
}

}  // namespace quilm::shell
