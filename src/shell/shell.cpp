/*
 * Builds the application object, keeps a second start from opening its own window, and routes
 * messages from the page to the code that answers them. The constructor of App fills one State,
 * and the resolvers, the event sink and the GTK callbacks all work on it through a raw pointer, so
 * it has to outlive them. run() queues on_loop_ready, which creates the window, installs the event
 * sink and then calls the setup hook, in that order. A page message is checked first, then
 * performed directly as an operation or posted as a command, and PageResolver carries the answer
 * back under the message's id.
 */
#include "shell/shell.h"

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_decode.h"
#include "core/app_identity.h"
#include "core/events.h"
#include "core/panic.h"
#include "platform/opener.h"
#include "shell/relaunch.h"
#include "shell/window.h"
#include "shell/window_operations.h"
#include "shell/window_state.h"

namespace quilm::shell {

Plugin updater_plugin() { return {"updater"}; }
Plugin opener_plugin() { return {"opener"}; }
Plugin notification_plugin() { return {"notification"}; }
Plugin process_plugin() { return {"process"}; }
Plugin fs_plugin() { return {"fs"}; }
Plugin http_plugin() { return {"http"}; }

std::vector<Plugin> default_plugins() {
  return {updater_plugin(), opener_plugin(), notification_plugin(), process_plugin(), fs_plugin(), http_plugin()};
}

namespace {

using State = App::State;

class PageResolver final : public core::Resolver {
 public:
  PageResolver(State* state, std::string id) : state_(state), id_(std::move(id)) {}
  void resolve(std::string json_value) override { answer(true, std::move(json_value)); }
  void reject(std::string error_text) override { answer(false, std::move(error_text)); }

 private:
  void answer(bool ok, std::string text) {
    // The exchange returns the old value, so the first answer wins even when two threads race, and
    // a later resolve or reject does nothing.
    if (answered_.exchange(true)) return;
    state_->scripts.answer(id_, ok, text);
  }

  State* state_;
  std::string id_;
  std::atomic<bool> answered_{false};
};

class PageEventSink final : public core::EventSink {
 public:
  explicit PageEventSink(State* state) : state_(state) {}
  void emit(std::string_view event, std::string payload_json) override {
    state_->scripts.event(event, payload_json);
  }

 private:
  State* state_;
};

// Another start of the program asked for this instance.
void on_activate(GApplication*, gpointer data) {
  auto* s = static_cast<State*>(data);
  // The pointer is null before create_window has run and again after on_destroy, so an activation
  // at those times is ignored.
  if (s->window != nullptr) gtk_window_present(GTK_WINDOW(s->window));
}

// The sink is installed before the setup hook runs, so events emitted during setup already have
// somewhere to go. A hook that returns an error ends in a panic, and an empty hook is skipped.
gboolean on_loop_ready(gpointer data) {
  auto* s = static_cast<State*>(data);
  create_window(s);
  core::set_event_sink(std::make_shared<PageEventSink>(s));
  platform::set_url_opener(platform::open_url);
  if (s->setup) {
    if (auto done = s->setup(); !done) core::panic("Failed to setup app: " + done.error());
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void receive_page_message(App::State* s, std::string_view text) {
  nlohmann::json read_so_far;
  // On failure read_so_far holds whatever was parsed before the error, which can be enough to
  // answer the waiting call.
  auto parsed = base::json::parse_untrusted(text, &read_so_far);
  if (!parsed) {
    // Answered when the id was read before the failure; the page's shim writes it first.
    if (auto id = read_so_far.find("id"); id != read_so_far.end() && id->is_number_integer())
      s->scripts.answer(id->dump(), false, refused_message_text(parsed.error()));
    return;
  }
  nlohmann::json& message = *parsed;
  // The types are checked before use because the JSON library throws when a member is read as the
  // wrong type, and that includes value() on a "kind" that is no string.
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer() ||
      !message.contains("name") || !message["name"].is_string() ||
      (message.contains("kind") && !message["kind"].is_string()))
    return;
  // The id travels as JSON text, so 7 becomes "7", the same form the refusal above uses.
  const std::string id = message["id"].dump();
  std::string name = message["name"].get<std::string>();
  // Missing args become an empty object, so the code behind can look members up without a null
  // case.
  nlohmann::json args = message.contains("args") ? std::move(message["args"]) : nlohmann::json::object();
  auto resolver = std::make_unique<PageResolver>(s, id);
  if (message.value("kind", std::string()) == "op") {
    if (is_updater_operation(name)) {
      // Updater operations do not pass through the window host, whose perform() checks
      // registration, so the check is made here.
      if (!s->plugins.contains("updater")) return resolver->reject("plugin updater not initialized");
      return call_updater_operation(s->context, *s->updater, name, args, std::move(resolver));
    }
    OpResult r = call_operation(s->context, *s->host, name, args);
    if (r) {
      resolver->resolve(std::move(*r));
    } else {
      resolver->reject(std::move(r.error()));
    }
    return;
  }
  // The lambda owns the resolver, which makes it move-only, and it is mutable so that the captures
  // can be moved on into route_command.
  s->commands.post([s, name = std::move(name), args = std::move(args), resolver = std::move(resolver)]() mutable {
    route_command(s->handler, std::move(name), std::move(args), std::move(resolver));
  });
}

App::App(AppContext context, std::vector<Plugin> plugins, SetupHook setup, InvokeHandler handler)
    : state_(std::make_unique<State>()) {
  state_->context = std::move(context);
  for (auto& p : plugins) state_->plugins.insert(p.name);
  state_->setup = std::move(setup);
  state_->handler = std::move(handler);
  state_->host = make_window_host(state_.get());
  // The path has to be known before the next line, which builds the updater from it;
  // process.restart launches the same path.
  state_->executable = resolve_executable_path();
  state_->updater = std::make_unique<SelfUpdater>(self_update_settings(state_->context, state_->executable));
  state_->application = gtk_application_new(std::string(core::kAppIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(state_->application, "activate", G_CALLBACK(on_activate), state_.get());
}

App::~App() { g_object_unref(state_->application); }

bool App::register_instance() {
  GApplication* application = G_APPLICATION(state_->application);
  GError* error = nullptr;
  // Without a session bus GLib goes on as the only instance; a bus that refuses the id is taken alike.
  if (!g_application_register(application, nullptr, &error)) {
    g_error_free(error);
    return true;
  }
  // Not remote means this process holds the id. Otherwise the activation below reaches the holder,
  // where on_activate presents the window.
  if (!g_application_get_is_remote(application)) return true;
  g_application_activate(application);
  // The activation is only queued on the connection, and this process is about to end, so it is
  // flushed out before returning.
  if (GDBusConnection* bus = g_application_get_dbus_connection(application))
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return false;
}

void App::run() {
  // The result is dropped, so a caller that wants to stop for another instance has to call
  // register_instance() itself first.
  if (!g_application_get_is_registered(G_APPLICATION(state_->application))) (void)register_instance();
  // The idle callback runs once gtk_main is turning, so the window and the setup hook start inside
  // a live loop.
  g_idle_add(on_loop_ready, state_.get());
  gtk_main();
  // gtk_main returns after on_destroy has quit it. The process ends here without unwinding, so
  // ~App does not run on this path.
  end_process(0);
}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

std::expected<std::unique_ptr<App>, std::string> Builder::build(AppContext context) {
  // The scheme handler dereferences this pointer for each request, so a null table is refused
  // before anything is built.
  if (context.assets == nullptr) return std::unexpected("the context has no asset table");
  // This sets an environment variable, which has to be in place before GTK and WebKit start.
  prefer_cpu_painting();
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("failed to initialize GTK: cannot open display");
  InvokeHandler handler = handler_ ? handler_ : InvokeHandler([](core::Invocation&) { return false; });
  return std::make_unique<App>(std::move(context), plugins_, setup_, std::move(handler));
}

}  // namespace quilm::shell
