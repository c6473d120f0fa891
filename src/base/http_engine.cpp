/*
 * Runs HTTP transfers on one detached thread that owns a curl multi handle. Callers on other
 * threads queue commands, and the loop runs these, drives curl, handles finished transfers, then
 * checks time limits. One transfer may take several hops: the header callback decides on a
 * redirect and aborts the hop, and the completion step rewrites the request and starts the next
 * one with a fresh easy handle. The head, body bytes and outcome go to the reader through the
 * `Transfer`, under its own mutex, followed by a notify.
 */
#include "base/http_engine.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <pthread.h>

#include "base/ascii.h"

namespace quilm::base::http {
namespace detail {
namespace {

// `mutex_` guards `commands_` alone. `active_` and the easy handles have no lock, because they are
// touched just on the engine thread; work from another thread must go through `post()`.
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
    // Safe to call from another thread, unlike most curl multi calls. A wakeup sent before the
    // poll begins still makes that poll return at once, so a command queued just after the swap
    // does not wait out the time-out.
    curl_multi_wakeup(multi_);
  }

  void start(std::shared_ptr<Transfer> t) {
    post([this, t] { start_hop(t); });
  }

  void cancel(std::shared_ptr<Transfer> t) {
    // Commands run in the order posted, so a cancel posted after a start finds the handle set. A
    // null `easy` means the transfer has already ended, and its outcome must not be overwritten.
    post([this, t] {
      if (t->easy) finish(t, std::nullopt);
    });
  }

  void unpause(std::shared_ptr<Transfer> t) {
    post([t] {
      if (!t->easy) return;
      // Must be cleared before `curl_easy_pause`, which may call `on_write` at once. If the buffer
      // is still full, that call sets `held` again, and clearing it afterwards would let the stall
      // limit run against a paused transfer.
      t->held = false;
      t->last_byte = std::chrono::steady_clock::now();
      t->restart_speed_marks(t->last_byte);  // the time it was held is not counted
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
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
        // Swapping lets the commands run without the lock, so posting threads are not held up by
        // curl work.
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
        // A copy, not a reference: `release_easy` erases the map entry, which may hold the last
        // other reference to the transfer.
        auto t = it->second;
        on_done(t, msg->data.result);
      }
      // Our own deadline also covers transfers that curl holds paused; the stall limit does not run
      // while a transfer waits for its reader.
      auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> next;
      // Overdue transfers are collected first, since ending one erases it from `active_` and would
      // invalidate the iteration.
      std::vector<std::shared_ptr<Transfer>> expired;
      std::vector<std::shared_ptr<Transfer>> stalled;
      std::vector<std::shared_ptr<Transfer>> slow;
      const auto wake_at = [&](std::chrono::steady_clock::time_point when) {
        if (!next || when < *next) next = when;
      };
      for (auto& [easy, t] : active_) {
        // A transfer with a deadline is not checked for stalls or low speed; those limits apply
        // just when there is none.
        if (t->deadline) {
          if (*t->deadline <= now) {
            expired.push_back(t);
          } else {
            wake_at(*t->deadline);
          }
        } else if (t->stall && !t->held) {
          const auto limit = t->last_byte + *t->stall;
          if (limit <= now) {
            stalled.push_back(t);
          } else {
            wake_at(limit);
          }
          if (t->slow_window) {
            if (too_slow(*t, now)) slow.push_back(t);
            wake_at(t->speed_marks.back().at + *t->slow_window / kSpeedMarksPerWindow);
          }
        }
      }
      for (auto& t : expired) {
        t->timed_out_by_us = true;
        // Goes through `on_done` rather than `fail` so that the error kind follows from whether
        // the head had arrived: request before it, body after it.
        on_done(t, CURLE_OPERATION_TIMEDOUT);
      }
      for (auto& t : stalled) fail(t, Error::stall(*t->stall));
      for (auto& t : slow) {
        // A transfer can be in both lists. If the stall already ended it, `easy` is null, and a
        // second `fail` would replace the stall error.
        if (t->easy) fail(t, Error::too_slow(*t->slow_window));
      }
      int wait_ms = 1000;
      if (next) {
        // The cast drops fractions, so 1 is added to wake after the limit, not just before it: 2.4
        // ms left gives 2, then a wait of 3.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
        wait_ms = static_cast<int>(std::clamp<long long>(ms, 1, 1000));
      }
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  // Marks the bytes received so far every slice of the slow window; true once the bytes of the last
  // window (a whole one, at most a slice more) average under the speed limit.
  static bool too_slow(Transfer& t, std::chrono::steady_clock::time_point now) {
    const auto window = *t.slow_window;
    if (now < t.speed_marks.back().at + window / kSpeedMarksPerWindow) return false;
    t.speed_marks.push_back({now, t.received});
    while (t.speed_marks.size() > 1 && now - t.speed_marks[1].at >= window) t.speed_marks.pop_front();
    const auto& oldest = t.speed_marks.front();
    const auto span = now - oldest.at;
    if (span < window) return false;
    const double seconds = std::chrono::duration<double>(span).count();
    // With a 60 s window the threshold is 60 * 1024 = 61440 bytes: 50000 received in that span is
    // too slow, exactly 61440 is not.
    return static_cast<double>(t.received - oldest.received) < seconds * kDownloadSlowBytesPerSecond;
  }

  // Called by curl once per header line. Returning anything but `n` makes curl abort the transfer
  // with a write error, which `on_done` then interprets.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->last_byte = std::chrono::steady_clock::now();
    t->received += n;
    std::string_view line(data, n);
    {
      std::lock_guard lock(t->mutex);
      if (t->head_ready) return n;  // trailers
      if (t->cancelled) return 0;
    }
    if (line.starts_with("HTTP/")) {
      // A status line opens a new head, so headers of an earlier interim response are dropped.
      t->hop_headers.clear();
      return n;
    }
    if (!trim_ascii_space(line).empty()) {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        t->hop_headers.emplace_back(std::string(trim_ascii_space(line.substr(0, colon))),
                                    std::string(trim_ascii_space(line.substr(colon + 1))));
      }
      return n;
    }
    // End of one response head.
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // A 1xx head is interim; the final one follows on the same hop.
    if (code >= 100 && code < 200) return n;
    if (decide_redirect(*t, static_cast<int>(code))) return 0;  // abort this hop; the next one starts
    if (t->hop_error) return 0;
    {
      // Status, headers and the flag change under one lock, so a reader that sees `head_ready`
      // also sees the complete head.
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
    const auto& check = t.redirect_check ? t.redirect_check : policy.check;
    auto action = RedirectPolicy::Action::follow;
    // The limit comes before the check, so the check is not asked about a hop that is over it.
    // With `max_hops` 10, a redirect arriving at `hops` 9 may be followed and one at 10 is
    // refused.
    if (t.hops >= policy.max_hops) {
      action = RedirectPolicy::Action::refuse;
    } else {
      if (check) action = check(t.url, *target);
      // Whatever the check says, only http and https are followed, and https to http only when allowed.
      if (action == RedirectPolicy::Action::follow && target->scheme() != "http" && target->scheme() != "https")
        action = RedirectPolicy::Action::refuse;
      if (action == RedirectPolicy::Action::follow && t.url.scheme() == "https" && target->scheme() == "http" &&
          !policy.allow_https_to_http)
        action = RedirectPolicy::Action::refuse;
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
      // Tested before appending, so the buffer can pass `kHighWater` by up to one piece. Curl
      // keeps a piece answered with pause and delivers it again on resume, which is why it is
      // neither stored nor counted here.
      if (t->buffer.size() >= kHighWater) {
        t->paused = true;
        t->held = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      t->buffer.append(data, n);
    }
    t->last_byte = std::chrono::steady_clock::now();
    t->received += n;
    t->notify();
    return n;
  }

  void start_hop(const std::shared_ptr<Transfer>& t) {
    auto now = std::chrono::steady_clock::now();
    // The deadline is not renewed per hop, so redirects share one time budget.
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
    // The stall clock, byte count and speed marks start afresh with each hop.
    t->last_byte = now;
    t->held = false;
    t->received = 0;
    t->restart_speed_marks(now);
    const auto& options = t->client->options;

    auto wire_url = t->url.href_without_fragment();
    curl_easy_setopt(easy, CURLOPT_URL, wire_url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, t->client->share);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Curl must not follow redirects itself, or the policy check and the credential removal would
    // be bypassed.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf.data());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    if (options.user_agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent->c_str());
    if (t->connect_timeout) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->connect_timeout->count()));
    }
    if (t->deadline) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*t->deadline - now).count();
      // Curl gets what is left of the budget: 30 s with 29.5 s used gives 500 ms. At least 1 is
      // passed, because 0 would mean no time-out to curl.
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
    // A POST or PUT without a body still sends an empty one; with no fields set, curl would take
    // POST data from its read callback.
    if (t->body || t->method == "POST" || t->method == "PUT") {
      const std::string& body = t->body ? *t->body : empty_body_;
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // Curl keeps this pointer without copying the bytes, so the string must outlive the handle.
      // That is why the fallback is a member and not a local.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    }

    curl_slist_free_all(t->header_list);
    t->header_list = nullptr;
    bool has_content_type = false;
    for (const auto& [name, value] : t->headers) {
      if (ascii_iequals(name, "Content-Type")) has_content_type = true;
      // An empty value needs curl's semicolon form: "X-Note;" sends the header empty, while
      // "X-Note:" would suppress it.
      auto line = value.empty() ? name + ";" : name + ": " + value;
      t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // No header of curl's own beyond Host and Accept.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    // Without this, curl adds a form-encoded Content-Type of its own to posted data.
    if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);

    curl_slist_free_all(t->connect_to);
    t->connect_to = nullptr;
    if (configure_hop_for_test_seams) configure_hop_for_test_seams(easy, t->url, t->connect_to);

    // Registered before the handle is added, so a failed add is cleaned up by the same
    // `release_easy` path.
    active_[easy] = t;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      fail(t, Error(ErrorKind::request, t->url.href(), "curl_multi_add_handle failed"));
    }
  }

  // Does nothing when no handle is held, so `fail` can also be used before one exists. The handle
  // leaves the multi before its cleanup, and the lists are freed last because curl refers to them
  // without copying. The caller must hold its own reference to `t`, not the one in `active_`.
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
      // Set together with `finished` under the lock, so a reader cannot see the end without its
      // error.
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
    // Checked before `result`, because a hop aborted for a redirect reports a write error. The
    // handle is released before `follow_redirect`, which may free the body that curl still points
    // to.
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
    // After the head the failure is a body error without a URL; before it, a request or builder
    // error that carries the hop's URL.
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
    // A POST answered with 302 becomes a GET without a body, while a PUT answered with 302, or any
    // method with 307 or 308, is repeated unchanged. A 303 turns everything but HEAD into GET.
    bool to_get = (code == 303 && t.method != "HEAD") || ((code == 301 || code == 302) && t.method == "POST");
    if (to_get) {
      t.method = "GET";
      t.body.reset();
      for (auto name : {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"}) {
        remove_header(t.headers, name);
      }
    }
    // Must run before `t.url` is replaced, since it compares both hops. The headers are removed
    // from the transfer itself, so a later hop back to the first origin does not get them again.
    if (!same_origin(next, t.url)) {
      for (auto name : {"Authorization", "Cookie", "Proxy-Authorization"}) remove_header(t.headers, name);
    }
    t.url = std::move(next);
    ++t.hops;
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<std::function<void()>> commands_;
  // Keeps each running transfer alive while curl holds raw pointers to it and its buffers.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  const std::string empty_body_;
};

}  // namespace

void start_engine() { Engine::get(); }
void start_transfer(std::shared_ptr<Transfer> t) { Engine::get().start(std::move(t)); }
void cancel_transfer(std::shared_ptr<Transfer> t) { Engine::get().cancel(std::move(t)); }
void resume_transfer(std::shared_ptr<Transfer> t) { Engine::get().unpause(std::move(t)); }

void remove_header(Headers& headers, std::string_view name) {
  // Removes every header of that name, duplicates included, whatever the letter case.
  std::erase_if(headers, [&](const auto& h) { return ascii_iequals(h.first, name); });
}

}  // namespace detail
}  // namespace quilm::base::http
