// A stand-in launcher for the tests of servers that outlive it: opens the console store in DATA,
// launches COMMAND as the local server "outlive-srv" in INSTALL, prints the server's pid as a line and
// waits to be ended.
//   quilm_launcher_probe DATA INSTALL COMMAND
#include <unistd.h>

#include <cstdio>

#include "db/database.h"
#include "server/definitions.h"
#include "server/launch.h"
#include "server/process_table.h"
#include "support/test_db.h"

int main(int argc, char** argv) {
  using namespace quilm;
  if (argc != 4) return 2;
  if (auto db = quilm::testing::install_test_db(argv[1]); !db) {
    std::fprintf(stderr, "%s\n", db.error().c_str());
    return 3;
  }
  server::ServerConfig config;
  config.id = "outlive-srv";
  config.launch.type = server::LaunchType::local_process;
  config.launch.command = argv[3];
  config.install_path.current() = argv[2];
  if (auto launched = server::spawn_local(config); !launched) {
    std::fprintf(stderr, "%s\n", launched.error().c_str());
    return 1;
  }
  std::printf("%u\n", *server::find_running(config.id));
  std::fflush(stdout);
  for (;;) pause();
}
