/*
 * Runs the app's page, commands and shell operations over HTTP in place of a window. A request's
 * head is judged first; then its body goes to the command thread, the recorder or the updater, or
 * the path opens the event stream, shows the log or names an asset. Emitted events travel through
 * the core event sink to the broadcaster, which writes them to the open streams. Starting installs
 * the event sink and URL opener, and stopping removes them before the server goes down.
 */
#include "bridge/headless_server.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <mutex>
#include <vector>

#include "base/json_decode.h"
#include "base/json_write.h"
#include "core/events.h"
#include "core/panic.h"
#include "platform/opener.h"
#include "bridge/http_server.h"
#include "shell/command_thread.h"
#include "shell/operations.h"
#include "shell/self_update.h"

namespace quilm::bridge {

using namespace shell;

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// 24 random bytes become 48 hex digits, each byte padded to two (10 gives "0a"), so the token fits
// a header or a query without escaping.
std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) core::panic("no secure random source for the headless token");
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. It reads `a.size()` bytes from both
// sides, so the lengths must be found equal first.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Invalid UTF-8 inside a string is replaced, where the default handler would throw. The indent of
// -1 keeps the output on one line, as the event stream requires.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// `value_json` is pasted in as it stands, so it must already be one complete JSON value; error
// text is plain and gets quoted.
std::string answer_ok(const std::string& value_json) { return R"({"ok":true,"value":)" + value_json + "}"; }
std::string answer_error(std::string_view text) { return R"({"ok":false,"error":)" + base::json::quote(text) + "}"; }

// The event stream's subscribers; every event goes to each of them in emit order.
class Broadcaster final : public core::EventSink {
 public:
  // The payload is one compact JSON value already (no line break in it), passed on as it is.
  void emit(std::string_view event, std::string payload_json) override {
    std::string piece;
    append_event(piece, event, payload_json);
    send(piece);
  }

  // The events go out as one piece.
  void emit_all(std::string_view event, std::vector<std::string> payloads_json) override {
    std::size_t size = 0;
    // The 32 covers the fixed text around each event: 29 characters of framing and the two quotes
    // of the name make 31. It is only a reservation, so a name that grows by escaping still fits.
    for (const auto& payload : payloads_json) size += payload.size() + event.size() + 32;
    std::string piece;
    piece.reserve(size);
    for (const auto& payload : payloads_json) append_event(piece, event, payload);
    send(piece);
  }

  // A closed stream leaves at the next event.
  void add(std::shared_ptr<HttpStream> s) {
    std::lock_guard lock(mutex_);
    subscribers_.push_back(std::move(s));
  }

 private:
  // Builds one server-sent event: a single "data: " line closed by an empty line. Event "x" with
  // payload 1 gives data: {"event":"x","payload":1}.
  static void append_event(std::string& piece, std::string_view event, std::string_view payload_json) {
    piece += R"(data: {"event":)";
    base::json::append_quoted(piece, event);
    piece += R"(,"payload":)";
    piece += payload_json;
    piece += "}\n\n";
  }

  // The lock is held over all the sends, so pieces from different threads reach every stream in
  // the same order. A stream whose send returns false is dropped in the same pass.
  void send(const std::string& piece) {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [&](const auto& s) { return !s->send(piece); });
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<HttpStream>> subscribers_;
};

// Shell operations in recorded form: nothing is opened, shown, restarted or closed.
class Recorder final : public ShellHost {
 public:
  // Only a reference is kept, so the context must outlive the recorder.
  explicit Recorder(const AppContext& context) : context_(context) {}

  OpResult perform(std::string_view op, const Json& args) override {
    // Held until the return, also across core::emit_event below, so an event sink must not call
    // back into this recorder on the same thread.
    std::lock_guard lock(mutex_);
    // An emitted event is recorded by its name: its payload went out on the event stream, and the log
    // must not keep every payload for the process's life.
    const bool emits = op == "event.emit" || op == "event.emit_to";
    log_.push_back(OrderedJson{{"op", std::string(op)},
                               {"args", emits ? OrderedJson{{"event", args.value("event", std::string())}} : OrderedJson(args)}});
    // The state changes here have no return of their own: they fall through to the final "null",
    // and the queries below read the new state.
    if (op == "window.toggle_maximize" || op == "window.internal_toggle_maximize") maximized_ = !maximized_;
    if (op == "window.minimize") minimized_ = true;
    if (op == "window.set_focus") minimized_ = false;
    if (op == "window.is_maximized") return maximized_ ? "true" : "false";
    if (op == "window.is_minimized") return minimized_ ? "true" : "false";
    if (op == "window.title") return base::json::quote(context_.window.title);
    if (op == "window.inner_size" || op == "window.outer_size")
      return fmt::format(R"({{"width":{},"height":{}}})", context_.window.width, context_.window.height);
    if (op == "window.scale_factor") return "1";
    if (op == "notification.is_permission_granted") return "true";
    if (op == "notification.request_permission" || op == "notification.permission_state") return "\"granted\"";
    if (op == "event.listen" || op == "event.unlisten") {
      // Sees both listen and unlisten, since the window.close branch depends on whether a listener
      // is left.
      close_listeners_.track(op, args);
      return "null";
    }
    if (op == "window.close") {
      // Like the window: the page decides when it listens for the close request.
      if (close_listeners_.any()) {
        core::emit_event(kCloseRequestedEvent, "null");
      } else {
        // Without a listener the log shows two entries for one call: window.close, then
        // window.destroy with empty arguments.
        log_.push_back(OrderedJson{{"op", "window.destroy"}, {"args", OrderedJson::object()}});
      }
      return "null";
    }
    if (op == "event.emit" || op == "event.emit_to") {
      // The payload is written out again as compact JSON; a missing one is sent as null.
      core::emit_event(args.value("event", std::string()), args.contains("payload") ? dump(args["payload"]) : "null");
      return "null";
    }
    // Any other operation has been logged above and is answered with null, so an unknown name is
    // not refused here.
    return "null";
  }

  // An operation performed elsewhere (a verified install), logged like the others.
  void record(std::string_view op, const Json& args) {
    std::lock_guard lock(mutex_);
    log_.push_back(OrderedJson{{"op", std::string(op)}, {"args", args}});
  }

  std::string log_json() {
    std::lock_guard lock(mutex_);
    return log_.dump(-1, ' ', false, Json::error_handler_t::replace);
  }

 private:
  const AppContext& context_;
  std::mutex mutex_;
  // Starts as an array so that an empty log reads as [] and not as null.
  OrderedJson log_ = OrderedJson::array();
  bool maximized_ = false;
  bool minimized_ = false;
  CloseListeners close_listeners_;
};

HttpReply json_reply(int status, std::string body) {
  return HttpReply{.status = status, .content_type = "application/json", .headers = {}, .body = std::move(body)};
}

// A command's or an updater operation's answer, as the reply to its request. The responder keeps
// the first answer only.
class ReplyResolver final : public core::Resolver {
 public:
  explicit ReplyResolver(std::shared_ptr<HttpResponder> responder) : responder_(std::move(responder)) {}
  // A call dropped unanswered must not hold its HTTP request for ever.
  ~ReplyResolver() override { set(answer_error("the command was dropped without an answer")); }
  void resolve(std::string json_value) override { set(answer_ok(json_value)); }
  void reject(std::string error_text) override { set(answer_error(error_text)); }

 private:
  // Success and failure both go out with status 200; the "ok" field in the body tells them apart.
  void set(std::string body) { responder_->reply(json_reply(200, std::move(body))); }
  std::shared_ptr<HttpResponder> responder_;
};

}  // namespace

// The state behind HeadlessServer. Member order matters, since members are built from top to
// bottom and destroyed in reverse. `updater` is built from `options` and reports to `recorder`, so
// both come before it; `commands` runs tasks that use `handler`, so it is destroyed before
// `handler` is.
struct HeadlessServer::Impl {
  const AppContext& context;
  HeadlessOptions options;
  InvokeHandler handler;
  std::shared_ptr<Broadcaster> events = std::make_shared<Broadcaster>();
  Recorder recorder;
  SelfUpdater updater;
  CommandThread commands;
  // Last: it goes first, so that nothing it serves reaches the members above once they are gone.
  HttpServer server;

  // The callbacks capture `this`, so an Impl must stay at one address; HeadlessServer holds it
  // through a unique_ptr.
  Impl(const AppContext& c, HeadlessOptions o, InvokeHandler h)
      : context(c),
        options(std::move(o)),
        handler(std::move(h)),
        recorder(c),
        updater(update_settings(c, options),
                [this](std::string_view op, const Json& args) { recorder.record(op, args); }),
        server(server_options(options), HttpHandlers{
                                            .admit = [this](const HttpHead& head) { return admit(head); },
                                            .handle =
                                                [this](HttpHead head, std::string body,
                                                       std::shared_ptr<HttpResponder> responder) {
                                                  // `head` and `body` live only for this call, and
                                                  // `handle` sees them by reference and view. Work
                                                  // that outlasts the call must own its data.
                                                  handle(head, body, std::move(responder));
                                                },
                                            .refused = refused,
                                        }) {}

  // Starts from the app's own updater settings and replaces the endpoint or key only where the
  // options give one.
  static SelfUpdateSettings update_settings(const AppContext& c, const HeadlessOptions& o) {
    SelfUpdateSettings settings = self_update_settings(c, o.update_target);
    if (o.update_endpoint) settings.endpoint = *o.update_endpoint;
    if (o.update_pubkey) settings.pubkey = *o.update_pubkey;
    return settings;
  }

  static HttpServerOptions server_options(const HeadlessOptions& o) {
    return HttpServerOptions{.max_body = kMaxRequestBody,
                             .max_target = kMaxRequestTarget,
                             .max_head = kMaxRequestHead,
                             .head_deadline = o.head_deadline,
                             .body_deadline = o.body_deadline,
                             .write_deadline = o.write_deadline,
                             .max_unsigned = kMaxUnsignedConnections,
                             .keep_alive_requests = kKeepAliveRequests,
                             .max_stream_queue = kEventQueueLimit};
  }

  // Used by the server for requests it turns away and by `admit` for a 400. The texts quote the
  // same constants that server_options passes on, so a changed limit shows up in both.
  static HttpReply refused(int status) {
    std::string reason;
    switch (status) {
      case 413: reason = fmt::format("the request body is larger than {} bytes", kMaxRequestBody); break;
      case 414: reason = fmt::format("the request target is longer than {} bytes", kMaxRequestTarget); break;
      case 431: reason = fmt::format("the request head is larger than {} bytes", kMaxRequestHead); break;
      default: reason = "the request could not be read"; break;
    }
    return json_reply(status, answer_error(refused_message_text(reason)));
  }

  // The Bearer header; the query form only where a header cannot be sent (the browser's event stream).
  bool authorized(const HttpHead& head, bool query_allowed) const {
    // The 7 below is the length of "Bearer " with its space. A missing or wrong header does not
    // settle the matter: where the query form is allowed, its token is still tried.
    const std::string header = head.header("Authorization").value_or("");
    if (header.starts_with("Bearer ") && same_secret(std::string_view(header).substr(7), options.token)) return true;
    if (!query_allowed) return false;
    const auto token = head.query_value("token");
    return token && same_secret(*token, options.token);
  }

  // Names the only requests that `admit` lets through with a body or with a method other than GET.
  static bool is_call(const HttpHead& head) {
    return head.method == "POST" && (head.path == "/ipc" || head.path == "/shell");
  }

  // Decided on the head alone: a request without the token is refused before its body is read.
  HeadVerdict admit(const HttpHead& head) const {
    const bool events = head.method == "GET" && head.path == "/events";
    // Worked out for every request, assets included, because the verdict reports it to the server
    // even when no token is needed.
    const bool signed_in = authorized(head, events);
    HeadVerdict verdict{.signed_in = signed_in, .refusal = std::nullopt};
    const bool needs_token = is_call(head) || events || (head.method == "GET" && head.path == "/shell-log");
    // The token is checked first, so a call without it gets 401 whatever else is wrong. For other
    // paths, POST /x with a body gets 400 and without one 404; GET /x with a body gets 400 as
    // well.
    if (needs_token && !signed_in) {
      verdict.refusal = json_reply(401, answer_error("Unauthorized"));
    } else if (!is_call(head) && head.has_body) {
      verdict.refusal = refused(400);
    } else if (head.method != "GET" && !is_call(head)) {
      verdict.refusal = HttpReply{.status = 404};
    }
    return verdict;
  }

  void handle(const HttpHead& head, std::string_view body, std::shared_ptr<HttpResponder> responder) {
    if (head.path == "/ipc" && head.method == "POST") return call_command(body, std::move(responder));
    if (head.path == "/shell" && head.method == "POST") return call_shell(body, std::move(responder));
    // This path and /events are matched without the method because `admit` has already refused
    // anything but a GET for them.
    if (head.path == "/shell-log") return responder->reply(json_reply(200, recorder.log_json()));
    if (head.path == "/events") return open_events(*responder);
    responder->reply(asset(head));
  }

  // The body as {KEY:NAME,"args":…}: the name and the arguments (an empty object when absent or null),
  // or the error answer already given.
  static std::optional<std::pair<std::string, Json>> read_call(std::string_view body, const char* key,
                                                                HttpResponder& responder) {
    auto parsed = base::json::parse_untrusted(body);
    if (!parsed) {
      responder.reply(json_reply(400, answer_error(refused_message_text(parsed.error()))));
      return std::nullopt;
    }
    Json& call = *parsed;
    // A body that is no object, such as [1], takes the end iterator and so gets the same refusal
    // as a missing key.
    const auto name = call.is_object() ? call.find(key) : call.end();
    if (name == call.end() || !name->is_string()) {
      responder.reply(json_reply(400, answer_error(fmt::format("expected {{\"{}\":NAME,\"args\":{{...}}}}", key))));
      return std::nullopt;
    }
    // Only absent or null arguments turn into an empty object: {"cmd":"x"} gives "x" with {}. A
    // value of another type is passed on as it came.
    const auto args = call.find("args");
    return std::pair{name->get<std::string>(),
                     args != call.end() && !args->is_null() ? std::move(*args) : Json::object()};
  }

  // The command runs on the command thread; its answer goes out when it comes, holding no thread.
  void call_command(std::string_view body, std::shared_ptr<HttpResponder> responder) {
    // read_call borrows the responder and has already replied when it returns nothing, so the
    // early return leaves no request unanswered.
    auto call = read_call(body, "cmd", *responder);
    if (!call) return;
    // The task takes the responder and the parsed call with it, since the request's body is gone
    // by the time it runs.
    commands.post([this, responder = std::move(responder), call = std::move(*call)]() mutable {
      route_command(handler, std::move(call.first), std::move(call.second),
                    std::make_unique<ReplyResolver>(std::move(responder)));
    });
  }

  void call_shell(std::string_view body, std::shared_ptr<HttpResponder> responder) {
    auto call = read_call(body, "op", *responder);
    if (!call) return;
    const auto& [op, args] = *call;
    // Updater operations answer through a resolver, as commands do. The others run on the calling
    // thread and are answered before this returns.
    if (is_updater_operation(op)) {
      return call_updater_operation(context, updater, op, args, std::make_unique<ReplyResolver>(std::move(responder)));
    }
    // The recorder stands in as the shell host, so the operation is logged and gets a canned
    // answer.
    const OpResult r = call_operation(context, recorder, op, args);
    responder->reply(json_reply(200, r ? answer_ok(*r) : answer_error(r.error())));
  }

  void open_events(HttpResponder& responder) {
    // The broadcaster keeps the stream after the responder's call ends. A line starting with ":"
    // is a comment in the event-stream format, so the keep-alive text never reaches the page as an
    // event.
    events->add(responder.open_stream(
        HttpReply{.status = 200, .content_type = "text/event-stream", .headers = {{"Cache-Control", "no-cache"}}, .body = {}},
        ": keep-alive\n\n", kEventKeepAlive));
  }

  // The stored form the client accepts, as it is: nothing is compressed here.
  HttpReply asset(const HttpHead& head) const {
    auto served = serve_encoded_asset(*context.assets, head.path, head.header("Accept-Encoding").value_or(""));
    if (!served) return HttpReply{.status = 404};
    HttpReply reply{.status = 200, .content_type = served->content_type, .headers = {}, .body = std::string(served->body())};
    // Only an asset whose type is exactly "text/html" carries the policy.
    if (served->content_type == "text/html") reply.headers.emplace_back("Content-Security-Policy", html_policy());
    // Keeps browsers from guessing a type other than the one declared.
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // The body depends on the request's Accept-Encoding, so caches must keep the forms apart. It
    // is sent for the plain form too, which has no Content-Encoding.
    reply.headers.emplace_back("Vary", "Accept-Encoding");
    if (!served->content_encoding.empty())
      reply.headers.emplace_back("Content-Encoding", std::string(served->content_encoding));
    return reply;
  }

  std::string html_policy() const {
    // The page's command channel here is this server's own origin.
    std::string policy = html_security_policy(context);
    // The port comes from the server and not from `options.port`, so the origin names the port in
    // use.
    const std::string origin = fmt::format("http://{}:{}", options.host, server.port());
    if (auto at = policy.find("connect-src "); at != std::string::npos)
      policy.insert(at + std::string_view("connect-src ").size(), "'self' " + origin + " ");
    return policy;
  }
};

HeadlessServer::HeadlessServer(const AppContext& context, HeadlessOptions options, InvokeHandler handler)
    : impl_(std::make_unique<Impl>(context, std::move(options), std::move(handler))) {
  // same_secret holds two empty strings equal, so an empty token must be replaced before the
  // server starts. This is early enough because `authorized` reads the option on each request.
  if (impl_->options.token.empty()) impl_->options.token = random_token();
}

// Runs `stop` while `impl_` still exists, because the installed URL opener refers to it.
HeadlessServer::~HeadlessServer() { stop(); }

bool HeadlessServer::start() {
  Impl& i = *impl_;
  // On failure nothing has been installed and `started_` stays false, so a later `stop` does
  // nothing.
  if (!i.server.start(i.options.host, i.options.port)) return false;
  started_ = true;
  core::set_event_sink(i.events);
  // Addresses the commands open are recorded like the page's own opener calls.
  platform::set_url_opener([&i](const std::string& url) -> std::expected<void, std::string> {
    // The recorder's answer is dropped and success is reported, so a command goes on as if the
    // address had opened.
    i.recorder.perform("opener.open_url", Json{{"url", url}});
    return {};
  });
  return true;
}

void HeadlessServer::stop() {
  // Makes a repeated call harmless, such as an explicit `stop` followed by the destructor's.
  if (!impl_ || !started_) return;
  started_ = false;
  // The sink and the opener are taken out first, so that new events and addresses no longer lead
  // here while the server shuts down.
  core::set_event_sink(nullptr);
  platform::set_url_opener(nullptr);
  impl_->server.stop();
}

int HeadlessServer::port() const { return impl_->server.port(); }
// The token is not part of the address; a caller fetches it through `token()`.
std::string HeadlessServer::url() const { return fmt::format("http://{}:{}", impl_->options.host, port()); }
const std::string& HeadlessServer::token() const { return impl_->options.token; }

}  // namespace quilm::bridge
