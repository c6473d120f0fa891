// A stand-in launcher for the tests of servers that outlive it: opens the console store in DATA, takes
// over the servers an earlier launcher left running (as the setup step does), then launches COMMAND as the
// local server "outlive-srv" in INSTALL unless it runs already. Prints one line, "launched PID",
// "running PID" or "failed TEXT"; with ASK "stop" or "restart" it then asks for that and prints "asked" once
// the request is in the server's row and its first signal has gone. Then it waits to be ended.
//   quilm_launcher_probe DATA INSTALL COMMAND [ASK | LINE]
// With LINE (anything but "stop" and "restart") it ends by itself (exit code 7) as the console line LINE is
// sent to the page: its batch is stored then, and not yet acknowledged to the keeper.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/json_write.h"
#include "core/events.h"
#include "core/runtime.h"
#include "db/database.h"
#include "server/definitions.h"
#include "server/launch.h"
#include "server/local_runs.h"
#include "server/process_table.h"
#include "support/test_db.h"

namespace {

class EndAtLine final : public quilm::core::EventSink {
 public:
  explicit EndAtLine(const char* line) : payload_(quilm::base::json::quote(line)) {}
  void emit(std::string_view event, std::string payload_json) override {
    if (event == "server-log-outlive-srv" && payload_json == payload_) std::_Exit(7);
  }

 private:
  std::string payload_;
};

bool intent_written() {
  auto conn = quilm::db::db_conn();
  auto v = conn->query_value<std::int64_t>("SELECT COUNT(*) FROM processes WHERE intent IS NOT NULL");
  return v && *v > 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quilm;
  if (argc != 4 && argc != 5) return 2;
  if (auto db = quilm::testing::install_test_db(argv[1]); !db) {
    std::fprintf(stderr, "%s\n", db.error().c_str());
    return 3;
  }
  const std::string ask = argc == 5 ? argv[4] : "";
  const bool asks = ask == "stop" || ask == "restart";
  if (argc == 5 && !asks) core::set_event_sink(std::make_shared<EndAtLine>(argv[4]));
  server::adopt_running_servers();
  server::ServerConfig config;
  config.id = "outlive-srv";
  config.launch.type = server::LaunchType::local_process;
  config.launch.command = argv[3];
  config.install_path.current() = argv[2];
  const auto state = server::process_state(config.id);
  if (state == server::ServerState::Online || state == server::ServerState::Starting) {
    std::printf("running %u\n", *server::find_running(config.id));
  } else if (auto launched = server::spawn_local(config); !launched) {
    std::printf("failed %s\n", launched.error().c_str());
  } else {
    std::printf("launched %u\n", *server::find_running(config.id));
  }
  std::fflush(stdout);
  if (asks) {
    // The server has taken its options by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto task = [](std::string ask, std::string id) -> boost::asio::awaitable<void> {
      if (ask == "restart") {
        (void)co_await server::restart(std::move(id), "probe");
      } else {
        (void)co_await server::stop_process(std::move(id));
      }
    };
    core::spawn(task(ask, config.id));
    while (!intent_written()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("asked\n");
    std::fflush(stdout);
  }
  for (;;) pause();
}
