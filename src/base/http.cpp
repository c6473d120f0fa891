#include "base/http.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sodium.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

namespace quilm::base::http {

// ---------------------------------------------------------------------------------------------------
// Errors and small helpers

Error::Error(ErrorKind kind, std::string url, std::string detail)
    : kind_(kind), url_(std::move(url)), detail_(std::move(detail)) {}

Error& Error::with_timeout(bool timeout) {
  timeout_ = timeout;
  return *this;
}

Error& Error::with_status(int status) {
  status_ = status;
  return *this;
}

std::string Error::text() const {
  std::string out;
  switch (kind_) {
    case ErrorKind::builder: out = "builder error"; break;
    case ErrorKind::request: out = "error sending request"; break;
    case ErrorKind::redirect: out = "error following redirect"; break;
    case ErrorKind::body: out = "request or response body error"; break;
    case ErrorKind::decode: out = "error decoding response body"; break;
    case ErrorKind::too_large: out = "response body too large"; break;
    case ErrorKind::status:
      out = fmt::format("HTTP status {} error ({})", status_ < 500 ? "client" : "server", status_text(status_));
      break;
  }
  if (!url_.empty()) out += fmt::format(" for url ({})", url_);
  return out;
}

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string base64(std::string_view in) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_ENCODED_LEN(in.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()), in.size(), kVariant);
  out.pop_back();  // the terminating NUL
  return out;
}

bool valid_header_name(std::string_view name) {
  static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kTokenPunctuation.find(c) != std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

void remove_header(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_text(int status) {
  auto reason = reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

// ---------------------------------------------------------------------------------------------------
// Charset decoding

namespace {

std::string charset_of(std::string_view content_type) {
  auto pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    auto rest = content_type.substr(pos + 1);
    auto next = rest.find(';');
    auto param = trim(rest.substr(0, next));
    auto eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim(param.substr(0, eq)), "charset")) {
      auto value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

// The WHATWG Encoding Standard's reading of the common labels; others go to ICU by name.
std::string converter_name(std::string label) {
  for (char& c : label) c = ascii_lower(c);
  static const std::pair<const char*, const char*> kAliases[] = {
      {"utf-8", "UTF-8"}, {"utf8", "UTF-8"}, {"unicode-1-1-utf-8", "UTF-8"},
      {"iso-8859-1", "windows-1252"}, {"iso8859-1", "windows-1252"}, {"latin1", "windows-1252"},
      {"l1", "windows-1252"}, {"us-ascii", "windows-1252"}, {"ascii", "windows-1252"},
      {"cp1252", "windows-1252"}, {"windows-1252", "windows-1252"}, {"utf-16", "UTF-16LE"},
      {"utf-16le", "UTF-16LE"}, {"utf-16be", "UTF-16BE"},
  };
  for (const auto& [from, to] : kAliases) {
    if (label == from) return to;
  }
  return label;
}

std::string convert_to_utf8(std::string_view bytes, const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    conv = ucnv_open("UTF-8", &status);
    if (U_FAILURE(status)) return std::string(bytes);
  }
  std::u16string units(bytes.size() * 2 + 16, u'\0');
  status = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(conv, reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                            bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  ucnv_close(conv);
  if (U_FAILURE(status)) return std::string(bytes);
  units.resize(static_cast<std::size_t>(n));
  std::string out(units.size() * 3 + 1, '\0');
  int32_t len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, reinterpret_cast<const UChar*>(units.data()),
                     static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(bytes);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  std::string name;
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    bytes.remove_prefix(3);
    name = "UTF-8";
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
    bytes.remove_prefix(2);
    name = "UTF-16BE";
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    bytes.remove_prefix(2);
    name = "UTF-16LE";
  } else {
    auto label = charset_of(content_type);
    name = label.empty() ? "UTF-8" : converter_name(label);
  }
  return convert_to_utf8(bytes, name);
}

// ---------------------------------------------------------------------------------------------------
// Redirect policies

RedirectPolicy RedirectPolicy::none() { return RedirectPolicy{.max_hops = 0, .check = {}}; }

RedirectPolicy RedirectPolicy::limited(int max_hops) { return RedirectPolicy{.max_hops = max_hops, .check = {}}; }

RedirectPolicy RedirectPolicy::https_only(int max_hops) {
  return RedirectPolicy{.max_hops = max_hops, .check = [](const Url&, const Url& to) {
                          return to.scheme() == "https" ? Action::follow : Action::refuse;
                        }};
}

// ---------------------------------------------------------------------------------------------------
// Test hooks

namespace {

struct TestHooks {
  std::mutex mutex;
  std::string ca_pem;
  std::map<std::string, std::uint16_t> routes;
};

TestHooks& test_hooks_state() {
  static auto* hooks = new TestHooks();
  return *hooks;
}

}  // namespace

namespace test_hooks {

void trust_ca_pem(std::string pem) {
  auto& hooks = test_hooks_state();
  std::lock_guard lock(hooks.mutex);
  if (hooks.ca_pem.find(pem) == std::string::npos) hooks.ca_pem += pem;
}

void route_host_to_loopback(std::string host, std::uint16_t port) {
  auto& hooks = test_hooks_state();
  std::lock_guard lock(hooks.mutex);
  hooks.routes[std::move(host)] = port;
}

void remove_route(const std::string& host) {
  auto& hooks = test_hooks_state();
  std::lock_guard lock(hooks.mutex);
  hooks.routes.erase(host);
}

}  // namespace test_hooks

// ---------------------------------------------------------------------------------------------------
// Client state and transfers

namespace detail {

struct ClientState {
  ClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~ClientState() {
    if (share) curl_share_cleanup(share);
  }
};

using Waiter = std::move_only_function<void()>;

struct Transfer {
  std::shared_ptr<ClientState> client;

  // The request as it stands for the current hop (engine thread only once started).
  std::string method;
  Url url;
  Headers headers;
  std::optional<std::string> body;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  int hops = 0;

  // Engine thread only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Headers hop_headers;
  std::optional<Url> redirect_to;
  int redirect_status = 0;
  std::optional<Error> hop_error;
  bool timed_out_by_us = false;

  // Shared with the reader.
  std::mutex mutex;
  bool head_ready = false;
  int status = 0;
  Headers final_headers;
  std::string buffer;
  bool finished = false;
  std::optional<Error> error;
  bool paused = false;
  bool cancelled = false;
  Waiter waiter;

  void notify() {
    Waiter w;
    {
      std::lock_guard lock(mutex);
      w = std::move(waiter);
      waiter = nullptr;
    }
    if (w) w();
  }
};

}  // namespace detail

namespace {

using detail::Transfer;

constexpr std::size_t kHighWater = 1 << 20;  // pause the transfer when this much is unread
constexpr std::size_t kLowWater = 256 << 10;

class Engine {
 public:
  // An engine that cannot start ends the process: the exception leaves a noexcept function, and the
  // terminate handler turns it into a panic with the same text.
  static Engine& get() noexcept {
    // Never destroyed: its thread lives as long as the process.
    static Engine* engine = new Engine();
    return *engine;
  }

  void post(std::function<void()> command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
  }

  void start(std::shared_ptr<Transfer> t) {
    post([this, t] { start_hop(t); });
  }

  void cancel(std::shared_ptr<Transfer> t) {
    post([this, t] {
      if (t->easy) finish(t, std::nullopt);
    });
  }

  void unpause(std::shared_ptr<Transfer> t) {
    post([t] {
      if (t->easy) curl_easy_pause(t->easy, CURLPAUSE_CONT);
    });
  }

 private:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("curl_multi_init failed");
    std::thread([this] {
      pthread_setname_np(pthread_self(), "quilm-http");
      loop();
    }).detach();
  }

  void loop() {
    for (;;) {
      std::vector<std::function<void()>> commands;
      {
        std::lock_guard lock(mutex_);
        commands.swap(commands_);
      }
      for (auto& c : commands) c();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = it->second;
        on_done(t, msg->data.result);
      }
      // Our own deadline also covers transfers that curl holds paused.
      auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> next;
      std::vector<std::shared_ptr<Transfer>> expired;
      for (auto& [easy, t] : active_) {
        if (!t->deadline) continue;
        if (*t->deadline <= now) {
          expired.push_back(t);
        } else if (!next || *t->deadline < *next) {
          next = t->deadline;
        }
      }
      for (auto& t : expired) {
        t->timed_out_by_us = true;
        on_done(t, CURLE_OPERATION_TIMEDOUT);
      }
      int wait_ms = 1000;
      if (next) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
        wait_ms = static_cast<int>(std::clamp<long long>(ms, 1, 1000));
      }
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    {
      std::lock_guard lock(t->mutex);
      if (t->head_ready) return n;  // trailers
      if (t->cancelled) return 0;
    }
    if (line.starts_with("HTTP/")) {
      t->hop_headers.clear();
      return n;
    }
    if (!trim(line).empty()) {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        t->hop_headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
      }
      return n;
    }
    // End of one response head.
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return n;
    if (decide_redirect(*t, static_cast<int>(code))) return 0;  // abort this hop; the next one starts
    if (t->hop_error) return 0;
    {
      std::lock_guard lock(t->mutex);
      t->head_ready = true;
      t->status = static_cast<int>(code);
      t->final_headers = t->hop_headers;
    }
    t->notify();
    return n;
  }

  // True when the hop is to be followed (t.redirect_to set); may set t.hop_error instead.
  static bool decide_redirect(Transfer& t, int code) {
    if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return false;
    auto location = find_header(t.hop_headers, "Location");
    if (!location) return false;
    auto target = Url::parse(*location, &t.url);
    if (!target) return false;
    const auto& policy = t.client->options.redirects;
    if (policy.max_hops <= 0) return false;
    auto action = RedirectPolicy::Action::follow;
    if (t.hops >= policy.max_hops) {
      action = RedirectPolicy::Action::refuse;
    } else if (target->scheme() != "http" && target->scheme() != "https") {
      action = RedirectPolicy::Action::refuse;
    } else if (policy.check) {
      action = policy.check(t.url, *target);
    }
    if (action == RedirectPolicy::Action::stop) return false;
    if (action == RedirectPolicy::Action::refuse) {
      t.hop_error = Error(ErrorKind::redirect, t.url.href(), "redirect to " + target->href() + " refused");
      return false;
    }
    t.redirect_to = std::move(*target);
    t.redirect_status = code;
    return true;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    {
      std::lock_guard lock(t->mutex);
      if (t->cancelled || !t->head_ready) return 0;
      if (t->buffer.size() >= kHighWater) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      t->buffer.append(data, n);
    }
    t->notify();
    return n;
  }

  void start_hop(const std::shared_ptr<Transfer>& t) {
    auto now = std::chrono::steady_clock::now();
    if (t->deadline && *t->deadline <= now) {
      fail(t, Error(ErrorKind::request, t->url.href(), "timed out").with_timeout());
      return;
    }
    CURL* easy = curl_easy_init();
    if (!easy) {
      fail(t, Error(ErrorKind::builder, {}, "curl_easy_init failed"));
      return;
    }
    t->easy = easy;
    t->hop_headers.clear();
    t->redirect_to.reset();
    t->hop_error.reset();
    t->errbuf[0] = '\0';
    const auto& options = t->client->options;

    auto wire_url = t->url.href_without_fragment();
    curl_easy_setopt(easy, CURLOPT_URL, wire_url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, t->client->share);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf.data());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    if (options.user_agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent->c_str());
    if (options.connect_timeout) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
    }
    if (t->deadline) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*t->deadline - now).count();
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
    }

    if (t->method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (t->method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (t->method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    }
    if (t->body || t->method == "POST" || t->method == "PUT") {
      const std::string& body = t->body ? *t->body : empty_body_;
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    }

    curl_slist_free_all(t->header_list);
    t->header_list = nullptr;
    bool has_content_type = false;
    for (const auto& [name, value] : t->headers) {
      if (iequals(name, "Content-Type")) has_content_type = true;
      auto line = value.empty() ? name + ";" : name + ": " + value;
      t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // No header of curl's own beyond Host and Accept.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);

    {
      auto& hooks = test_hooks_state();
      std::lock_guard lock(hooks.mutex);
      if (!hooks.ca_pem.empty()) {
        curl_blob blob{hooks.ca_pem.data(), hooks.ca_pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
      }
      curl_slist_free_all(t->connect_to);
      t->connect_to = nullptr;
      auto route = hooks.routes.find(t->url.hostname());
      if (route != hooks.routes.end()) {
        auto entry = fmt::format("{}::127.0.0.1:{}", route->first, route->second);
        t->connect_to = curl_slist_append(nullptr, entry.c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, t->connect_to);
      }
    }

    active_[easy] = t;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      fail(t, Error(ErrorKind::request, t->url.href(), "curl_multi_add_handle failed"));
    }
  }

  void release_easy(const std::shared_ptr<Transfer>& t) {
    if (!t->easy) return;
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    curl_slist_free_all(t->header_list);
    t->header_list = nullptr;
    curl_slist_free_all(t->connect_to);
    t->connect_to = nullptr;
  }

  void fail(const std::shared_ptr<Transfer>& t, Error error) {
    release_easy(t);
    {
      std::lock_guard lock(t->mutex);
      t->error = std::move(error);
      t->finished = true;
    }
    t->notify();
  }

  // Ends the transfer: `result` none means cancelled by the reader.
  void finish(const std::shared_ptr<Transfer>& t, std::optional<CURLcode> result) {
    release_easy(t);
    {
      std::lock_guard lock(t->mutex);
      t->finished = true;
      if (!result) t->cancelled = true;
    }
    t->notify();
  }

  void on_done(const std::shared_ptr<Transfer>& t, CURLcode result) {
    if (t->redirect_to && !t->timed_out_by_us) {
      release_easy(t);
      follow_redirect(*t);
      start_hop(t);
      return;
    }
    if (t->hop_error) {
      fail(t, *t->hop_error);
      return;
    }
    bool head_ready;
    {
      std::lock_guard lock(t->mutex);
      head_ready = t->head_ready;
    }
    if (result == CURLE_OK && head_ready) {
      finish(t, result);
      return;
    }
    std::string detail = t->errbuf[0] ? std::string(t->errbuf.data()) : std::string(curl_easy_strerror(result));
    bool timeout = result == CURLE_OPERATION_TIMEDOUT;
    if (head_ready) {
      fail(t, Error(ErrorKind::body, {}, detail).with_timeout(timeout));
    } else if (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_URL_MALFORMAT) {
      fail(t, Error(ErrorKind::builder, t->url.href(), detail));
    } else {
      fail(t, Error(ErrorKind::request, t->url.href(), detail).with_timeout(timeout));
    }
  }

  static void follow_redirect(Transfer& t) {
    Url next = std::move(*t.redirect_to);
    t.redirect_to.reset();
    int code = t.redirect_status;
    bool to_get = (code == 303 && t.method != "HEAD") || ((code == 301 || code == 302) && t.method == "POST");
    if (to_get) {
      t.method = "GET";
      t.body.reset();
      for (auto name : {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"}) {
        remove_header(t.headers, name);
      }
    }
    if (next.hostname() != t.url.hostname() || next.port_or_default() != t.url.port_or_default()) {
      for (auto name : {"Authorization", "Cookie", "Proxy-Authorization", "WWW-Authenticate"}) {
        remove_header(t.headers, name);
      }
    }
    t.url = std::move(next);
    ++t.hops;
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<std::function<void()>> commands_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  const std::string empty_body_;
};

// Waits until `ready()` holds; `ready` is called with the transfer's lock held.
template <typename Ready>
asio::awaitable<void> wait_until(std::shared_ptr<Transfer> t, Ready ready) {
  for (;;) {
    {
      std::lock_guard lock(t->mutex);
      if (ready()) co_return;
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&t, &ready](auto handler) {
          std::unique_lock lock(t->mutex);
          auto executor = asio::get_associated_executor(handler);
          if (ready()) {
            lock.unlock();
            asio::post(executor, std::move(handler));
            return;
          }
          auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
          t->waiter = [handler = std::move(handler), work = std::move(work)]() mutable {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
          };
        },
        asio::use_awaitable);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Client and requests

Result<Client> Client::build(ClientOptions options) {
  Engine::get();
  auto state = std::make_shared<detail::ClientState>();
  state->options = std::move(options);
  state->share = curl_share_init();
  if (!state->share) return std::unexpected(Error(ErrorKind::builder, {}, "curl_share_init failed"));
  auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<detail::ClientState*>(user)->locks[data].lock();
  };
  auto unlock = [](CURL*, curl_lock_data data, void* user) {
    static_cast<detail::ClientState*>(user)->locks[data].unlock();
  };
  curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, +lock);
  curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, +unlock);
  curl_share_setopt(state->share, CURLSHOPT_USERDATA, state.get());
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return Client(std::move(state));
}

RequestBuilder Client::request(std::string method, std::string url) const {
  return RequestBuilder(state_, std::move(method), std::move(url));
}

const ClientOptions& Client::options() const { return state_->options; }

RequestBuilder::RequestBuilder(std::shared_ptr<detail::ClientState> client, std::string method, std::string url)
    : client_(std::move(client)), method_(std::move(method)), url_(std::move(url)) {}

RequestBuilder& RequestBuilder::header(std::string name, std::string value) {
  if (!valid_header_name(name) || !valid_header_value(value)) invalid_header_ = true;
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

RequestBuilder& RequestBuilder::bearer_auth(std::string_view token) {
  remove_header(headers_, "Authorization");
  return header("Authorization", "Bearer " + std::string(token));
}

RequestBuilder& RequestBuilder::basic_auth(std::string_view user, std::optional<std::string_view> password) {
  std::string credentials(user);
  credentials += ':';
  if (password) credentials += *password;
  remove_header(headers_, "Authorization");
  return header("Authorization", "Basic " + base64(credentials));
}

RequestBuilder& RequestBuilder::body(std::string bytes, std::optional<std::string> content_type) {
  body_ = std::move(bytes);
  if (content_type) {
    remove_header(headers_, "Content-Type");
    header("Content-Type", std::move(*content_type));
  }
  return *this;
}

RequestBuilder& RequestBuilder::json(std::string text) { return body(std::move(text), "application/json"); }

RequestBuilder& RequestBuilder::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}

asio::awaitable<Result<Response>> RequestBuilder::send() const {
  if (invalid_header_) co_return std::unexpected(Error(ErrorKind::builder, {}, "invalid header name or value"));
  auto url = Url::parse(url_);
  if (!url) co_return std::unexpected(Error(ErrorKind::builder, {}, "relative URL without a base"));
  if (url->scheme() != "http" && url->scheme() != "https") {
    co_return std::unexpected(Error(ErrorKind::builder, url->href(), "URL scheme is not allowed"));
  }
  if (!url->has_host() || url->hostname().empty()) {
    co_return std::unexpected(Error(ErrorKind::builder, url->href(), "URL has no host"));
  }
  auto t = std::make_shared<Transfer>();
  t->client = client_;
  t->method = method_;
  t->url = *url;
  t->headers = headers_;
  for (const auto& [name, value] : client_->options.default_headers) {
    if (!find_header(t->headers, name)) t->headers.emplace_back(name, value);
  }
  t->body = body_;
  auto limit = timeout_ ? timeout_ : client_->options.timeout;
  if (limit) t->deadline = std::chrono::steady_clock::now() + *limit;

  Engine::get().start(t);
  co_await wait_until(t, [&] { return t->head_ready || t->finished; });

  std::optional<Error> error;
  Response response;
  {
    std::lock_guard lock(t->mutex);
    if (!t->head_ready) {
      error = t->error.value_or(Error(ErrorKind::request, t->url.href(), "no response"));
    } else {
      response.status_ = t->status;
      response.headers_ = t->final_headers;
    }
  }
  if (error) co_return std::unexpected(std::move(*error));
  response.url_ = t->url;  // the engine no longer changes it once the head is in
  auto length = find_header(response.headers_, "Content-Length");
  if (length && !find_header(response.headers_, "Transfer-Encoding")) {
    auto text = trim(*length);
    std::uint64_t value = 0;
    bool ok = !text.empty() && text.size() <= 19;
    for (char c : text) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) response.content_length_ = value;
  }
  response.transfer_ = std::move(t);
  co_return response;
}

// ---------------------------------------------------------------------------------------------------
// Responses

Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    Response old(std::move(*this));  // stops the transfer this one held
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    content_length_ = other.content_length_;
    url_ = std::move(other.url_);
  }
  return *this;
}

Response::~Response() {
  if (!transfer_) return;
  bool running;
  {
    std::lock_guard lock(transfer_->mutex);
    running = !transfer_->finished;
    transfer_->cancelled = true;
  }
  if (running) Engine::get().cancel(transfer_);
}

std::optional<Error> Response::error_for_status() const {
  if (status_ >= 400 && status_ < 600) return Error(ErrorKind::status, url_.href()).with_status(status_);
  return std::nullopt;
}

asio::awaitable<Result<std::optional<std::string>>> Response::chunk() {
  auto t = transfer_;
  if (!t) co_return std::optional<std::string>();
  co_await wait_until(t, [&] { return !t->buffer.empty() || t->finished; });
  std::string data;
  bool resume = false;
  std::optional<Error> error;
  {
    std::lock_guard lock(t->mutex);
    if (!t->buffer.empty()) {
      data.swap(t->buffer);
      if (t->paused) {
        t->paused = false;
        resume = true;
      }
    } else if (t->error) {
      error = t->error;
    }
  }
  if (resume) Engine::get().unpause(t);
  if (error) co_return std::unexpected(std::move(*error));
  if (data.empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(data));
}

asio::awaitable<Result<std::string>> Response::bytes(std::optional<std::uint64_t> max_bytes) {
  auto too_large = [&] {
    return Error(ErrorKind::too_large, {}, fmt::format("body longer than {} bytes", *max_bytes));
  };
  if (max_bytes && content_length_ && *content_length_ > *max_bytes) co_return std::unexpected(too_large());
  std::string body;
  if (content_length_ && *content_length_ <= kHighWater * 64) body.reserve(*content_length_);
  for (;;) {
    auto piece = co_await chunk();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) break;
    body += **piece;
    if (max_bytes && body.size() > *max_bytes) co_return std::unexpected(too_large());
  }
  co_return body;
}

asio::awaitable<Result<std::string>> Response::text(std::optional<std::uint64_t> max_bytes) {
  auto body = co_await bytes(max_bytes);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return decode_text(*body, header("Content-Type").value_or(""));
}

asio::awaitable<Result<nlohmann::json>> Response::json(std::optional<std::uint64_t> max_bytes) {
  auto body = co_await bytes(max_bytes);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto value = nlohmann::json::parse(*body, nullptr, false);
  if (value.is_discarded()) co_return std::unexpected(Error(ErrorKind::decode, {}, "not JSON"));
  co_return value;
}

}  // namespace quilm::base::http
