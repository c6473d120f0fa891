// quilm-headless under chatty servers: local servers print fast for a few seconds while a page's event
// stream is open and commands keep coming; the program stays up, answers, stores the lines and sends them
// to the stream. Under ThreadSanitizer (scripts/suites/sanitizers) a race ends the program with its report.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/app_identity.h"
#include "panel/gates_fixture.h"
#include "support/headless_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace quilm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A catalogue record of a local server running the fixture printer with `options` in `home`.
json printer_server(const std::string& id, const fs::path& home, const std::string& options) {
  // The launch command is the built printer in single quotes followed by the options as they
  // stand, for example --ticks 5. The id also serves as display and screen name, and the temporary
  // home is both install path and working directory. Unused fields are written as null or empty,
  // not left out.
  return {{"id", id},
          {"displayName", id},
          {"description", "a printer"},
          {"game", "Test"},
          {"engine", "test"},
          {"icon", "icons/test.png"},
          {"accentColor", "#7c3aed"},
          {"tags", json::array()},
          {"installPath", {{"windows", nullptr}, {"linux", home.string()}, {"macos", nullptr}}},
          {"remote", {{"host", ""}, {"sshPort", 22}, {"sshUser", "quilm"}, {"screenName", id}}},
          {"rcon", {{"port", 27999}, {"protocol", "rest"}, {"txAdminPort", nullptr}}},
          {"ports", json::array()},
          {"launch",
           {{"type", "local-process"},
            {"command", fmt::format("'{}' {}", testing::built_program("tests/quilm_fixture_server"), options)},
            {"workdir", home.string()}}},
          {"monitor",
           {{"type", "rest-api"},
            {"queryPort", nullptr},
            {"apiPort", nullptr},
            {"rconPort", nullptr},
            {"playerCountEndpoint", nullptr},
            {"statusEndpoint", nullptr}}},
          {"update", {{"type", "custom"}, {"appId", nullptr}, {"checkUrl", nullptr}, {"channel", nullptr}, {"packId", nullptr}}},
          {"mods", json::array()},
          {"velmoracpIntegration", false},
          {"antiCheat", nullptr},
          {"banner", nullptr},
          {"bgVideo", nullptr},
          {"connectUrl", nullptr},
          {"clientAppId", nullptr},
          {"modpack", nullptr}};
}

// Counts the server-log events of an open event stream until stopped.
class EventCounter {
 public:
  EventCounter(int port, const std::string& token) : client_("127.0.0.1", port) {
    // The stream may stay silent for a while, so the limit is far above the five seconds in which
    // a case sends its commands.
    client_.set_read_timeout(60, 0);
    // Get blocks for as long as the stream is open, so it needs its own thread. The token is
    // captured by copy because the thread outlives the constructor's reference.
    thread_ = std::thread([this, token] {
      client_.Get("/events", {{"Authorization", "Bearer " + token}}, [this](const char* data, std::size_t size) {
        const std::string_view piece(data, size);
        // The pattern stops before the server's id, so it matches the events of every server. A
        // name split between two pieces is not counted, which makes the total a lower bound,
        // enough for the check that it is above zero.
        for (auto at = piece.find("\"server-log-"); at != std::string_view::npos;
             at = piece.find("\"server-log-", at + 1)) {
          lines_.fetch_add(1);
        }
        // Returning false ends the request, but this is reached only when data arrives.
        return !stop_.load();
      });
    });
  }
  // The order matters: the flag ends a stream that still delivers, stop() ends a read that waits
  // for data, and only then can join return. Joining here also keeps the thread from using members
  // that are gone.
  ~EventCounter() {
    stop_ = true;
    client_.stop();
    thread_.join();
  }
  long lines() const { return lines_.load(); }

 private:
  httplib::Client client_;
  std::atomic<bool> stop_{false};
  std::atomic<long> lines_{0};
  std::thread thread_;
};

TEST(HeadlessUnderLoad, ChattyServersLeaveTheProgramUpAndAnswering) {
  const struct {
    const char* name;
    int servers;
    std::string printer;  // the fixture server's options
    // How long the test keeps sending commands; the printers are not told of it.
    std::chrono::seconds printing;
  } cases[] = {
      {"ten servers printing 200 lines a second", 10, "--ticks 5", 5s},
      {"three servers printing as fast as they can, then ending", 3, "--lines 100000", 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    // The database goes where the program will look, in the identifier's folder under the
    // XDG_DATA_HOME set below, and must be there before the start.
    const auto data_dir = home / "data" / std::string(core::kAppIdentifier);
    fs::create_directories(data_dir);
    const auto installed = testing::install_test_db(data_dir);
    ASSERT_TRUE(installed) << installed.error();
    // The test never logs in; this stored owner session takes the place of a login for the
    // commands below.
    testing::SessionRow owner;
    owner.role = "owner";
    testing::insert_session(owner);

    std::vector<std::string> ids;
    json manifest = {{"servers", json::array()}};
    // Each server needs both its id in the manifest and a record named after it, such as
    // printer-0.json.
    for (int i = 0; i < c.servers; ++i) {
      ids.push_back(fmt::format("printer-{}", i));
      manifest["servers"].push_back(ids.back());
      testing::write_file(home / "resources/servers" / (ids.back() + ".json"),
                          printer_server(ids.back(), home.path(), c.printer).dump(2));
    }
    testing::write_file(home / "resources/servers/manifest.json", manifest.dump());

    // All folders lie in the temporary home, and both service URLs point to the local machine, so
    // a run touches neither the user's data nor a public service.
    testing::HeadlessProcess program({"--resource-dir", (home / "resources").string()},
                                     {{"HOME", home.path().string()},
                                      {"XDG_DATA_HOME", (home / "data").string()},
                                      {"XDG_CACHE_HOME", (home / "cache").string()},
                                      {"XDG_CONFIG_HOME", (home / "config").string()},
                                      {"VELMORACP_URL", "http://127.0.0.1:9"},
                                      {"MODRINTH_API_BASE", "http://127.0.0.1:9"}});
    ASSERT_TRUE(program.started());
    long streamed = 0;
    {
      // Opened before the launches so that early lines can be streamed too. The block closes the
      // stream before the stored lines are checked.
      const EventCounter events(program.port(), program.token());
      for (const auto& id : ids) {
        ASSERT_EQ(program.ipc("launch_server", {{"id", id}}), (json{{"ok", true}, {"value", nullptr}})) << id;
      }
      // Commands keep coming while the lines are stored and streamed.
      const auto until = std::chrono::steady_clock::now() + c.printing;
      for (std::size_t turn = 0; std::chrono::steady_clock::now() < until; ++turn) {
        // Takes the servers in turn: with three of them, turns 0 to 3 ask for 0, 1, 2 and 0 again.
        const std::string& id = ids[turn % ids.size()];
        ASSERT_EQ(program.ipc("get_server_status", {{"id", id}}).value("ok", false), true) << id;
        ASSERT_EQ(program.ipc("get_server_logs", {{"serverId", id}, {"limit", 50}}).value("ok", false), true) << id;
        std::this_thread::sleep_for(100ms);
      }
      // Checked with the stream still open, so a crash under load is caught before the shutdown of
      // the stream can blur it.
      ASSERT_TRUE(program.running());
      streamed = events.lines();
    }
    EXPECT_GT(streamed, 0);
    // The streamed count is a total, so one busy server could account for all of it; stored lines
    // are checked for each server.
    for (const auto& id : ids) {
      const json logs = program.ipc("get_server_logs", {{"serverId", id}, {"limit", 10}});
      ASSERT_EQ(logs.value("ok", false), true) << logs;
      EXPECT_FALSE(logs["value"].empty()) << id << " has no stored line";
      // A printer that has ended is stopped already; the answer is what matters here.
      EXPECT_NE(program.ipc("stop_server", {{"id", id}}).value("error", ""), "(no answer)") << id;
    }
    // Asked once more because stopping the servers could bring the program down as well.
    EXPECT_TRUE(program.running());
  }
}

}  // namespace
}  // namespace quilm
