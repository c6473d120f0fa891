#pragma once
// The page's shell and plugin operations ("window.minimize", "opener.open_url" …): checked against the
// grant, then performed by a host (the real window, or the headless bridge's recorder).

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "core/invocation.h"
#include "shell/app_context.h"
#include "shell/self_update.h"

namespace quilm::shell {

using OpResult = std::expected<std::string, std::string>;  // JSON text, or the error text

class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Performs one operation the grant admitted (everything but the application-information queries).
  virtual OpResult perform(std::string_view op, const nlohmann::json& args) = 0;
};

// The grant check, then the application-information queries answered from the context, then the host;
// arguments of the wrong shape are an error answer ("invalid arguments for OP: …").
OpResult call_operation(const AppContext& context, ShellHost& host, std::string_view op, const nlohmann::json& args);

// The updater's operations are answered later, from the runtime.
bool is_updater_operation(std::string_view op);
// The grant check, then `updater`; `resolver` is answered exactly once.
void call_updater_operation(const AppContext& context, SelfUpdater& updater, std::string_view op,
                            const nlohmann::json& args, std::unique_ptr<core::Resolver> resolver);

// The application's command table: takes the invocation over and answers it when it knows the name (true).
using InvokeHandler = std::function<bool(core::Invocation&)>;

// One call from the page: an application command goes to the dispatcher `handler` ("Command {} not found"
// when it does not know the name); the resolver is answered exactly once.
void route_command(const InvokeHandler& handler, std::string command, std::optional<nlohmann::json> args,
                   std::unique_ptr<core::Resolver> resolver);

// The error answer to a message from the page or a request body that could not be read as JSON.
std::string refused_message_text(std::string_view reason);

// The page's listeners of kCloseRequestedEvent, kept from its "event.listen" and "event.unlisten" calls.
class CloseListeners {
 public:
  // Records `op` when it is one of the two calls for the close request; other operations are ignored.
  void track(std::string_view op, const nlohmann::json& args);
  bool any() const { return !ids_.empty(); }

 private:
  std::set<std::int64_t> ids_;
};

// The event the shell raises on the page when the window is asked to close and the page listens for it.
inline constexpr std::string_view kCloseRequestedEvent = "quilm://close-requested";

}  // namespace quilm::shell
