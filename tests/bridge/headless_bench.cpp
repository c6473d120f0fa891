// The headless bridge as the page uses it: one kept-alive connection, a command through /ipc per request.
// list_servers (the shipped catalogue, a signed-in owner) against the application-version operation of
// /shell, which the bridge answers itself and runs no command: the difference is the command's own work,
// so the two should be of one order.
//
//   build/tests/quilm_app_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <httplib.h>

#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "panel/gates_fixture.h"
#include "server/registry.h"
#include "shell/built_context.h"
#include "bridge/headless_server.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace {

using namespace quilm;

constexpr const char* kToken = "bench-token";

struct Bridge {
  Bridge() {
    if (!quilm::testing::install_test_db(data.path()) || !server::load_server_registry(QUILM_SOURCE_DIR "/resources")) return;
    quilm::testing::SessionRow owner;
    owner.role = "owner";
    quilm::testing::insert_session(owner);
    server = std::make_unique<bridge::HeadlessServer>(shell::built_context(),
                                                     bridge::HeadlessOptions{"127.0.0.1", 0, kToken},
                                                     app::invoke_handler);
    if (!server->start()) server.reset();
  }
  quilm::testing::TempDir data;
  std::unique_ptr<bridge::HeadlessServer> server;
};

Bridge& bridge() {
  static Bridge b;
  return b;
}

// Requests on one kept-alive connection; the client sends without delay, as browsers do.
void post(benchmark::State& state, const char* path, const char* body) {
  auto& server = bridge().server;
  if (!server) return state.SkipWithError("the bridge did not start");
  httplib::Client client("127.0.0.1", server->port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(10, 0);
  int connections = 0;
  client.set_socket_options([&](int) { ++connections; });
  for (auto _ : state) {
    auto res = client.Post(path, {{"Authorization", std::string("Bearer ") + kToken}}, body, "application/json");
    if (!res || res->status != 200) return state.SkipWithError("unexpected reply");
    benchmark::DoNotOptimize(res->body.data());
  }
  state.counters["connections"] = connections;
}

void BM_ListServers(benchmark::State& state) { post(state, "/ipc", R"({"cmd":"list_servers","args":{}})"); }
BENCHMARK(BM_ListServers)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

void BM_AppVersion(benchmark::State& state) { post(state, "/shell", R"({"op":"app.version"})"); }
BENCHMARK(BM_AppVersion)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace
