// Usage: quilm_capture_probe DATA_DIR FIXTURE_SERVER LINES
// The capturing side of the console-store crash test: opens the database in DATA_DIR as the program does,
// launches the fixture server printing LINES lines through local launch, and for every console line whose
// insert has returned writes the line's event payload and a line feed to descriptor 3. Then waits to be
// killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "core/events.h"
#include "db/database.h"
#include "server/definitions.h"
#include "server/launch.h"

namespace {

constexpr int kAckFd = 3;

// The console-line event is emitted once insert_server_log has returned.
class AckSink : public quilm::core::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    if (event != "server-log-crash-srv") return;
    payload_json.push_back('\n');
    if (write(kAckFd, payload_json.data(), payload_json.size()) != static_cast<ssize_t>(payload_json.size())) {
      std::_Exit(3);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DATA_DIR FIXTURE_SERVER LINES\n", argv[0]);
    return 2;
  }
  if (auto opened = quilm::db::init_db(argv[1]); !opened) {
    std::fprintf(stderr, "init_db: %s\n", opened.error().c_str());
    return 1;
  }
  quilm::core::set_event_sink(std::make_shared<AckSink>());

  quilm::server::ServerConfig config;
  config.id = "crash-srv";
  config.launch.type = quilm::server::LaunchType::local_process;
  config.launch.command = std::string("'") + argv[2] + "' --lines " + argv[3];
  config.install_path.current() = argv[1];
  if (auto launched = quilm::server::spawn_local(config); !launched) {
    std::fprintf(stderr, "spawn_local: %s\n", launched.error().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 4;
}
