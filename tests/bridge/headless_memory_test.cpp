// quilm-headless against a panel that sends more than anyone should read: the command fails at the
// reply's cap and the program's memory stays small. The bodies are made as they are sent.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/app_identity.h"
#include "panel/gates_fixture.h"
#include "support/fake_panel.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace quilm {
namespace {

using nlohmann::json;
using testing::PanelReply;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMemoryLimitKib = 150 * 1024;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow memory and quarantine come on top: there only the growth is held to what the
// limit leaves above an uninstrumented program's start (about 60 MiB).
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's shadow grows with every byte the program touches (about 100 MiB here): the memory is
// not measured there, the answers still are.
constexpr bool kMeasured = false;
#else
constexpr bool kMeasured = true;
#endif
constexpr std::uint64_t kGrowthLimitKib = 90 * 1024;

TEST(HeadlessProgramMemory, OversizedPanelRepliesStopAtTheirCap) {
  testing::TempDir home;
  const auto data = home / "data";
  // A signed-in owner, for the server list.
  const auto data_dir = data / std::string(core::kAppIdentifier);
  std::filesystem::create_directories(data_dir);
  const auto installed = testing::install_test_db(data_dir);
  ASSERT_TRUE(installed) << installed.error();
  testing::SessionRow owner;
  owner.role = "owner";
  testing::insert_session(owner);

  testing::FakePanel panel;
  panel.reply("GET", "/api/launcher/servers", PanelReply::endless(200, "[ "));
  panel.reply("GET", "/api/launcher/news", PanelReply::sized(200, " ", kGiB));

  testing::ProcessOptions options;
  options.env = {{"HOME", home.path().string()},
                 {"XDG_DATA_HOME", data.string()},
                 {"XDG_CACHE_HOME", (home / "cache").string()},
                 {"VELMORACP_URL", panel.url()},
                 {"QUILM_HEADLESS_TOKEN", "t0k"}};
  options.timeout = std::chrono::seconds(60);
  testing::RunningProgram program({testing::built_program("quilm-headless")}, options);
  const json ready = json::parse(program.first_line(), nullptr, false);
  ASSERT_TRUE(ready.is_object()) << program.first_line();
  const auto started = testing::peak_resident_kib(program.pid());
  ASSERT_TRUE(started);

  httplib::Client client(ready["url"].get<std::string>());
  client.set_read_timeout(30, 0);
  const struct {
    const char* name;
    json call;
    std::string error;
  } cases[] = {
      {"a server list without end", {{"cmd", "sync_servers"}},
       "Failed to parse VelmoraCP server list: response body too large (over 8 MiB) for url (" +
           panel.url("/api/launcher/servers") + ")"},
      {"news of 1 GiB", {{"cmd", "fetch_launcher_news"}, {"args", {{"serverId", ""}}}},
       "response body too large (over 8 MiB) for url (" + panel.url("/api/launcher/news?server=") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Post("/ipc", {{"Authorization", "Bearer t0k"}}, c.call.dump(), "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    const json answer = json::parse(res->body, nullptr, false);
    EXPECT_EQ(answer.value("error", ""), c.error) << res->body;
    if (!kMeasured) continue;
    const auto peak = testing::peak_resident_kib(program.pid());
    ASSERT_TRUE(peak);
    if (kInstrumented) {
      EXPECT_LT(*peak - *started, kGrowthLimitKib);
    } else {
      EXPECT_LT(*peak, kMemoryLimitKib);
    }
    std::cout << c.name << ": peak resident memory " << *peak / 1024 << " MiB (" << *started / 1024
              << " MiB when ready)\n";
  }
}

}  // namespace
}  // namespace quilm

namespace quilm {
namespace {

// A reader that stops reading its event stream (a frozen tab) while 400 events of 512 KiB go out: its
// stream is closed once it falls too far behind, the program stays small, and what it held is given
// back once the reader goes.
TEST(HeadlessProgramMemory, AStalledEventReaderIsClosedAndItsMemoryReturns) {
  testing::TempDir home;
  testing::ProcessOptions options;
  options.env = {{"HOME", home.path().string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"XDG_CACHE_HOME", (home / "cache").string()},
                 {"VELMORACP_URL", "http://127.0.0.1:9"},
                 {"QUILM_HEADLESS_TOKEN", "t0k"}};
  options.timeout = std::chrono::seconds(120);
  testing::RunningProgram program({testing::built_program("quilm-headless")}, options);
  const json ready = json::parse(program.first_line(), nullptr, false);
  ASSERT_TRUE(ready.is_object()) << program.first_line();
  const std::string url = ready["url"].get<std::string>();
  httplib::Client client(url);
  client.set_keep_alive(true);
  client.set_read_timeout(30, 0);
  // `payload` is a JSON string's text that needs no escapes.
  const auto emit = [&](const std::string& payload) {
    const std::string body = R"({"op":"event.emit","args":{"event":"server-log-mc","payload":")" + payload + "\"}}";
    auto res = client.Post("/shell", {{"Authorization", "Bearer t0k"}}, body, "application/json");
    return res && res->status == 200;
  };
  ASSERT_TRUE(emit("warm-up"));
  const auto started = testing::resident_kib(program.pid());
  ASSERT_TRUE(started);

  // The reader takes the first piece of the stream, then stops reading until it is told to go.
  std::mutex mutex;
  std::condition_variable changed;
  bool reading = false, released = false;
  std::thread reader([&] {
    httplib::Client events(url);
    events.set_read_timeout(60, 0);
    events.Get("/events?token=t0k", [&](const char*, size_t) {
      std::unique_lock lock(mutex);
      reading = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      return false;
    });
  });
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(emit("first"));
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return reading; })) break;
  }
  const std::string payload(512 * 1024, 'x');
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(emit(payload)) << i;
  const auto peak = testing::peak_resident_kib(program.pid());
  ASSERT_TRUE(peak);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  reader.join();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto after = testing::resident_kib(program.pid());
  ASSERT_TRUE(after);
  std::cout << "400 events of 512 KiB to a stalled reader: peak " << *peak / 1024 << " MiB, " << *started / 1024
            << " MiB before, " << *after / 1024 << " MiB after the reader went\n";
  // The sanitizers keep freed memory (AddressSanitizer's quarantine holds up to 256 MiB of it, far more
  // than the stream's bound) and shadow what was touched: only an uninstrumented program is measured.
  if (!kInstrumented && kMeasured) {
    EXPECT_LT(*peak, kMemoryLimitKib);
    // Given back: within what one event's copies come to above the start.
    EXPECT_LT(*after, *started + 16 * 1024);
  }
}

}  // namespace
}  // namespace quilm
