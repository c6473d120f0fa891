/*
 * The setters write certificates and routes into one mutex-guarded state, and the hop hook reads
 * it while configuring a curl handle, so a change reaches handles configured afterwards.
 */
#include "seams/http_seams.h"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/http_engine.h"

namespace quilm::seams {
namespace {

struct State {
  std::mutex mutex;
  std::string ca_pem;
  std::map<std::string, std::uint16_t> routes;
};

State& state() {
  static auto* seams = new State();  // never destroyed: the HTTP thread may read it at exit
  return *seams;
}

}  // namespace

void trust_ca_pem(std::string pem) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // PEM text already contained is skipped, so repeated calls don't grow the bundle.
  if (s.ca_pem.find(pem) == std::string::npos) s.ca_pem += pem;
}

void route_host_to_loopback(std::string host, std::uint16_t port) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.routes[std::move(host)] = port;
}

void remove_route(const std::string& host) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.routes.erase(host);
}

}  // namespace quilm::seams

namespace quilm::base::http::detail {

void configure_hop_for_test_seams(CURL* easy, const Url& url, curl_slist*& connect_to) {
  auto& s = seams::state();
  std::lock_guard lock(s.mutex);
  if (!s.ca_pem.empty()) {
    // Curl keeps its own copy, since ca_pem may be reallocated once the lock is released.
    curl_blob blob{s.ca_pem.data(), s.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  auto route = s.routes.find(url.hostname());
  if (route != s.routes.end()) {
    auto entry = fmt::format("{}::127.0.0.1:{}", route->first, route->second);
    // Curl doesn't copy this list, so it must outlive the transfer and then be freed through
    // connect_to.
    connect_to = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  }
}

}  // namespace quilm::base::http::detail
