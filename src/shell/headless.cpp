/*
 * Serves the page over HTTP in place of a window. Posted commands go to the one command thread,
 * shell operations go to a Recorder that logs them and simulates the answers, and emitted events
 * reach the page through the Broadcaster as a server-sent event stream. Calls that may be answered
 * from elsewhere use a PromiseResolver, on whose future the HTTP worker waits. start installs the
 * process-wide event sink and URL opener once the port is bound, and stop removes them before it
 * shuts the server down.
 */
#include "shell/headless.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "base/json_decode.h"
#include "base/json_write.h"
#include "core/events.h"
#include "core/panic.h"
#include "platform/opener.h"
#include "shell/command_thread.h"
#include "shell/operations.h"
#include "shell/self_update.h"

namespace quilm::shell {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Twenty-four random bytes become 48 hex digits; the two-digit format keeps leading zeros, so 10
// gives "0a".
std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) core::panic("no secure random source for the headless token");
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. The size test comes first because
// it reads a.size() bytes from both.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Invalid UTF-8 in a string is replaced instead of making dump throw.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// `value_json` is pasted in unquoted, so it must already be JSON text: "true" gives
// {"ok":true,"value":true}. The error text below is plain and gets quoted.
std::string answer_ok(const std::string& value_json) { return R"({"ok":true,"value":)" + value_json + "}"; }
std::string answer_error(std::string_view text) { return R"({"ok":false,"error":)" + base::json::quote(text) + "}"; }

// The event stream's subscribers; every event goes to each of them in emit order.
class Broadcaster final : public core::EventSink {
 public:
  // The queue is guarded by the Broadcaster's mutex, not by one of its own.
  struct Subscriber {
    std::deque<std::string> lines;
  };

  void emit(std::string_view event, std::string payload_json) override {
    OrderedJson message{{"event", std::string(event)}, {"payload", OrderedJson::parse(payload_json, nullptr, false)}};
    // A payload that does not parse is sent as null, so the event itself still arrives.
    if (message["payload"].is_discarded()) message["payload"] = nullptr;
    // The compact dump escapes line breaks inside strings, so the blank line at the end is the
    // only one and marks the end of the message.
    std::string line = "data: " + message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
    std::lock_guard lock(mutex_);
    for (auto* s : subscribers_) s->lines.push_back(line);
    // All streams wait on the same condition variable, so each must wake to check its own queue.
    cv_.notify_all();
  }

  void add(Subscriber* s) {
    std::lock_guard lock(mutex_);
    subscribers_.insert(s);
  }
  // Once it returns, emit no longer reaches `s`, which may then be freed.
  void remove(Subscriber* s) {
    std::lock_guard lock(mutex_);
    subscribers_.erase(s);
  }
  // closed_ is never reset: later calls of next return nullopt at once.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  // The next line for `s`, an empty text after a quiet interval (a keep-alive), nullopt once closed.
  std::optional<std::string> next(Subscriber* s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_ || !s->lines.empty(); });
    // Closing takes precedence over queued lines, which are then not delivered.
    if (closed_) return std::nullopt;
    if (s->lines.empty()) return std::string();
    std::string line = std::move(s->lines.front());
    s->lines.pop_front();
    return line;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<Subscriber*> subscribers_;
  bool closed_ = false;
};

// Shell operations in recorded form: nothing is opened, shown, restarted or closed.
class Recorder final : public ShellHost {
 public:
  // Keeps a reference, so the context must outlive the recorder.
  explicit Recorder(const AppContext& context) : context_(context) {}

  OpResult perform(std::string_view op, const Json& args) override {
    // Held for the whole call, including emit_event below. The mutex is not recursive, so nothing
    // that runs inside that call on this thread may come back to the recorder.
    std::lock_guard lock(mutex_);
    // Logged before the operation is looked at, so queries and names without a special answer
    // appear too.
    log_.push_back(OrderedJson{{"op", std::string(op)}, {"args", args}});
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
    // Tracked so that window.close below can tell whether the page wants to decide for itself.
    if (op == "event.listen" || op == "event.unlisten") {
      close_listeners_.track(op, args);
      return "null";
    }
    if (op == "window.close") {
      // Like the window: the page decides when it listens for the close request.
      if (close_listeners_.any()) {
        core::emit_event(kCloseRequestedEvent, "null");
      } else {
        // Without a listener the log shows "window.close" followed by "window.destroy"; with one,
        // the destroy entry appears only if the page asks for it.
        log_.push_back(OrderedJson{{"op", "window.destroy"}, {"args", OrderedJson::object()}});
      }
      return "null";
    }
    if (op == "event.emit" || op == "event.emit_to") {
      // A missing event name is sent as empty text and a missing payload as null.
      core::emit_event(args.value("event", std::string()), args.contains("payload") ? dump(args["payload"]) : "null");
      return "null";
    }
    return "null";
  }

  // An operation performed elsewhere (a verified install), logged like the others.
  void record(std::string_view op, const Json& args) {
    // Updates arrive through the updater's callback, perhaps while a request is in perform, so the
    // log needs the same lock.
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
  // Starts as an array, so reading the log before the first operation gives [] and not null.
  OrderedJson log_ = OrderedJson::array();
  bool maximized_ = false;
  bool minimized_ = false;
  CloseListeners close_listeners_;
};

// Turns the first answer to a call into the body of its HTTP reply. The promise is shared with the
// request handler, so either side may finish first.
class PromiseResolver final : public core::Resolver {
 public:
  explicit PromiseResolver(std::shared_ptr<std::promise<std::string>> promise) : promise_(std::move(promise)) {}
  // A call dropped unanswered must not hold its HTTP request for ever.
  ~PromiseResolver() override { set(answer_error("the command was dropped without an answer")); }
  void resolve(std::string json_value) override { set(answer_ok(json_value)); }
  void reject(std::string error_text) override { set(answer_error(error_text)); }

 private:
  void set(std::string body) {
    std::lock_guard lock(mutex_);
    // A promise accepts one value and throws on a second, so later answers, the destructor's
    // included, are ignored.
    if (done_) return;
    done_ = true;
    promise_->set_value(std::move(body));
  }
  std::shared_ptr<std::promise<std::string>> promise_;
  std::mutex mutex_;
  bool done_ = false;
};

}  // namespace

// Member order matters. `options` comes before `updater`, whose settings are built from it.
// `commands` comes after the handler, events, recorder and updater, so on destruction it finishes
// its queued jobs while those still exist.
struct HeadlessServer::Impl {
  const AppContext& context;
  HeadlessOptions options;
  InvokeHandler handler;
  httplib::Server server;
  // Shared because open streams and the event sink hold it too.
  std::shared_ptr<Broadcaster> events = std::make_shared<Broadcaster>();
  Recorder recorder;
  SelfUpdater updater;
  CommandThread commands;
  std::thread thread;
  // The port really bound, which differs from options.port when that is 0.
  int port = 0;

  Impl(const AppContext& c, HeadlessOptions o, InvokeHandler h)
      : context(c),
        options(std::move(o)),
        handler(std::move(h)),
        recorder(c),
        updater(update_settings(c, options),
                [this](std::string_view op, const Json& args) { recorder.record(op, args); }) {}

  // An endpoint or key given in the options replaces the configured one. Static, as it runs while
  // the members are still being constructed.
  static SelfUpdateSettings update_settings(const AppContext& c, const HeadlessOptions& o) {
    SelfUpdateSettings settings = self_update_settings(c, o.update_target);
    if (o.update_endpoint) settings.endpoint = *o.update_endpoint;
    if (o.update_pubkey) settings.pubkey = *o.update_pubkey;
    return settings;
  }

  // The Bearer header; the query form only where a header cannot be sent (the browser's event stream).
  bool authorized(const httplib::Request& req, bool query_allowed) const {
    const std::string header = req.get_header_value("Authorization");
    // "Bearer " is 7 characters long, so the token starts at offset 7.
    if (header.starts_with("Bearer ") && same_secret(std::string_view(header).substr(7), options.token)) return true;
    return query_allowed && req.has_param("token") && same_secret(req.get_param_value("token"), options.token);
  }

  static void json_reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  }

  static std::string too_large_text() {
    return refused_message_text(fmt::format("the request body is larger than {} bytes", kMaxRequestBody));
  }

  // A POST route whose body is read up to the cap before `handler` sees it: a length over the cap is
  // refused by the server before the body is read, a chunked body once it passes the cap.
  using BodyHandler = std::function<void(std::string_view body, httplib::Response&)>;
  void post(const char* path, BodyHandler handler) {
    server.Post(path, [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                                          const httplib::ContentReader& reader) {
      std::string body;
      bool too_large = false;
      const bool read = reader([&](const char* data, std::size_t size) {
        // Tested before appending, so the buffer never grows past the cap; a body of exactly
        // kMaxRequestBody bytes is accepted. Returning false stops the reading.
        if (body.size() + size > kMaxRequestBody) {
          too_large = true;
          return false;
        }
        body.append(data, size);
        return true;
      });
      // Checked before `read`, which is false here as well and would turn the answer into a 400.
      if (too_large || res.status == 413) return json_reply(res, 413, answer_error(too_large_text()));
      if (!read) return json_reply(res, 400, answer_error(refused_message_text("the request body could not be read")));
      if (!authorized(req, false)) return json_reply(res, 401, answer_error("Unauthorized"));
      handler(body, res);
    });
  }

  // The body as {KEY:NAME,"args":…}: the name and the arguments (an empty object when absent or null),
  // or the error answer already given.
  static std::optional<std::pair<std::string, Json>> read_call(std::string_view body, const char* key,
                                                                httplib::Response& res) {
    auto parsed = base::json::parse_untrusted(body);
    if (!parsed) {
      json_reply(res, 400, answer_error(refused_message_text(parsed.error())));
      return std::nullopt;
    }
    Json& call = *parsed;
    const auto name = call.is_object() ? call.find(key) : call.end();
    if (name == call.end() || !name->is_string()) {
      json_reply(res, 400, answer_error(fmt::format("expected {{\"{}\":NAME,\"args\":{{...}}}}", key)));
      return std::nullopt;
    }
    const auto args = call.find("args");
    // {"cmd":"x"} gives "x" with an empty object. The arguments are moved out, as the parsed
    // document ends with this function.
    return std::pair{name->get<std::string>(),
                     args != call.end() && !args->is_null() ? std::move(*args) : Json::object()};
  }

  std::string html_policy() const {
    // The page's command channel here is this server's own origin.
    std::string policy = html_security_policy(context);
    const std::string origin = fmt::format("http://{}:{}", options.host, port);
    // Inserted directly after the directive's name, ahead of its configured sources. A policy
    // without connect-src stays unchanged.
    if (auto at = policy.find("connect-src "); at != std::string::npos)
      policy.insert(at + std::string_view("connect-src ").size(), "'self' " + origin + " ");
    return policy;
  }

  void routes() {
    post("/ipc", [this](std::string_view body, httplib::Response& res) {
      auto call = read_call(body, "cmd", res);
      if (!call) return;
      auto promise = std::make_shared<std::promise<std::string>>();
      auto answer = promise->get_future();
      // The job owns the name and arguments, and the handler runs on the command thread, so
      // commands from parallel requests still run one after another.
      commands.post([this, promise, call = std::move(*call)]() mutable {
        route_command(handler, std::move(call.first), std::move(call.second),
                      std::make_unique<PromiseResolver>(promise));
      });
      // Blocks this worker until the command resolves, rejects or drops its resolver. A failed
      // command is also status 200, with "ok" false in the body.
      json_reply(res, 200, answer.get());
    });
    post("/shell", [this](std::string_view body, httplib::Response& res) {
      auto call = read_call(body, "op", res);
      if (!call) return;
      const auto& [op, args] = *call;
      // Updater operations answer through a resolver, unlike the others, which return their result
      // directly. Neither kind goes through the command thread.
      if (is_updater_operation(op)) {
        auto promise = std::make_shared<std::promise<std::string>>();
        auto answer = promise->get_future();
        call_updater_operation(context, updater, op, args, std::make_unique<PromiseResolver>(promise));
        return json_reply(res, 200, answer.get());
      }
      const OpResult r = call_operation(context, recorder, op, args);
      json_reply(res, 200, r ? answer_ok(*r) : answer_error(r.error()));
    });
    server.Get("/shell-log", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, false)) return json_reply(res, 401, answer_error("Unauthorized"));
      json_reply(res, 200, recorder.log_json());
    });
    server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, true)) return json_reply(res, 401, answer_error("Unauthorized"));
      auto subscriber = std::make_shared<Broadcaster::Subscriber>();
      // Subscribed before the stream starts, so events emitted in between wait in the queue.
      events->add(subscriber.get());
      res.set_header("Cache-Control", "no-cache");
      // The callbacks hold the broadcaster and subscriber, keeping both alive while the stream is
      // open; the last one unsubscribes when the stream ends.
      res.set_chunked_content_provider(
          "text/event-stream",
          [events = events, subscriber](size_t, httplib::DataSink& sink) {
            auto line = events->next(subscriber.get());
            if (!line) {
              sink.done();
              return false;
            }
            // A line starting with ":" is a comment that event-stream clients ignore. Writing one
            // during quiet times reveals a client that has gone, as the failed write ends the
            // stream.
            const std::string text = line->empty() ? std::string(": keep-alive\n\n") : *line;
            return sink.write(text.data(), text.size());
          },
          [events = events, subscriber](bool) { events->remove(subscriber.get()); });
    });
    // Must stay the last GET route: httplib tries them in the order they were added, and this
    // pattern matches every path.
    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      auto served = serve_encoded_asset(*context.assets, req.path, req.get_header_value("Accept-Encoding"));
      if (!served) {
        res.status = 404;
        return;
      }
      if (served->content_type == "text/html") res.set_header("Content-Security-Policy", html_policy());
      res.set_header("X-Content-Type-Options", "nosniff");
      // The same path has different bodies depending on Accept-Encoding, so caches must keep them
      // apart.
      res.set_header("Vary", "Accept-Encoding");
      if (!served->content_encoding.empty()) res.set_header("Content-Encoding", std::string(served->content_encoding));
      // A body of known length from a provider goes out as it is; one set whole httplib would compress.
      auto asset = std::make_shared<EncodedAsset>(std::move(*served));
      // Taken after the move into the shared object, since the view may point into its `decoded`
      // string. The provider below captures `asset` to keep those bytes alive until the last
      // write.
      const std::string_view body = asset->body();
      if (body.empty()) return res.set_content(std::string(), asset->content_type);
      res.set_content_provider(body.size(), asset->content_type,
                               [asset, body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(body.data() + offset, length);
                               });
    });
  }
};

HeadlessServer::HeadlessServer(const AppContext& context, HeadlessOptions options, InvokeHandler handler)
    : impl_(std::make_unique<Impl>(context, std::move(options), std::move(handler))) {
  // Chosen here and not in start, so token() can be read as soon as the object exists.
  if (impl_->options.token.empty()) impl_->options.token = random_token();
}

// The listening thread and the URL opener refer to Impl, so both must be gone before it is freed.
HeadlessServer::~HeadlessServer() { stop(); }

bool HeadlessServer::start() {
  Impl& i = *impl_;
  // Each open event stream and each call waiting for its answer occupies a worker, so the pool has
  // to be larger than the number of streams.
  i.server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // A reply goes out in two writes (head, then body): without no-delay the second waits for the client's
  // delayed acknowledgement of the first, about 40 ms on every kept-alive request.
  i.server.set_tcp_nodelay(true);
  i.server.set_keep_alive_max_count(kKeepAliveRequests);
  i.server.set_payload_max_length(kMaxRequestBody);
  // Gives a body to a 413 that httplib raises before a route has answered; a reply that already
  // has one is left alone.
  i.server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (res.status != 413 || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        Impl::json_reply(res, 413, answer_error(Impl::too_large_text()));
        return httplib::Server::HandlerResponse::Handled;
      }));
  i.routes();
  if (i.options.port == 0) {
    // Port 0 lets the system choose a free one, and the result is kept for url() and the policy.
    i.port = i.server.bind_to_any_port(i.options.host);
    if (i.port <= 0) return false;
  } else {
    if (!i.server.bind_to_port(i.options.host, i.options.port)) return false;
    i.port = i.options.port;
  }
  // Installed only after binding worked, so a failed start leaves the process-wide hooks as they
  // were.
  core::set_event_sink(i.events);
  // Addresses the commands open are recorded like the page's own opener calls.
  platform::set_url_opener([&i](const std::string& url) -> std::expected<void, std::string> {
    i.recorder.perform("opener.open_url", Json{{"url", url}});
    return {};
  });
  // The port is already bound, so port() and url() hold their final values when start returns.
  i.thread = std::thread([&i] { i.server.listen_after_bind(); });
  return true;
}

void HeadlessServer::stop() {
  // Does nothing when start never succeeded or stop already ran, so calling it before the
  // destructor is fine.
  if (!impl_ || !impl_->thread.joinable()) return;
  core::set_event_sink(nullptr);
  platform::set_url_opener(nullptr);
  // Wakes the streams waiting in next. Otherwise their workers could sit there for up to ten
  // seconds and delay the join.
  impl_->events->close();
  impl_->server.stop();
  impl_->thread.join();
}

// Meaningful once start has returned true.
int HeadlessServer::port() const { return impl_->port; }
std::string HeadlessServer::url() const { return fmt::format("http://{}:{}", impl_->options.host, impl_->port); }
const std::string& HeadlessServer::token() const { return impl_->options.token; }

}  // namespace quilm::shell
