/*
 * Pins the exact JSON text of server statuses and system metrics: key order, nulls, number forms,
 * escapes and state names. The structs are filled by hand and go straight to the serializers, with
 * no monitor or server running. Golden texts are compared whole, so a moved or renamed key fails
 * just as a wrong value does.
 */
#include "monitor/status.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/json_write.h"
#include "monitor/metrics.h"

namespace quilm::monitor {
namespace {

TEST(StatusJson, GoldenTexts) {
  ServerStatus full;
  full.id = "rust-main";
  full.state = server::ServerState::Online;
  full.player_count = 12;
  full.max_players = 100;
  full.uptime_secs = 3600;
  // As a float this is slightly more than 12.1. The expected text "12.1" therefore demands the
  // shortest float form, not the digits of the value widened to double.
  full.cpu_percent = 12.1f;
  full.ram_mb = 2048;
  full.version = "1.2.3";
  full.last_checked = 1765000000;
  full.accent_color = "#ff8800";
  full.update_available = true;

  ServerStatus bare;
  // The id is q"uote\d, so both the quote and the backslash need an escape in the output.
  bare.id = "q\"uote\\d";
  bare.last_checked = -5;

  // Copied from `bare`, so it keeps lastChecked -5 and the null uptime. A measured zero must print
  // as 0.0 or 0, while a value never set prints as null.
  ServerStatus zero = bare;
  zero.id = "z";
  zero.state = server::ServerState::Crashed;
  zero.cpu_percent = 0.0f;
  zero.ram_mb = 0;

  struct Case {
    const char* name;
    ServerStatus status;
    std::string json;
  };
  const Case cases[] = {
      {"every field", full,
       R"({"id":"rust-main","state":"online","playerCount":12,"maxPlayers":100,"uptimeSecs":3600,"cpuPercent":12.1,)"
       R"("ramMb":2048,"version":"1.2.3","lastChecked":1765000000,"accentColor":"#ff8800","updateAvailable":true})"},
      {"absent values stay as null", bare,
       R"({"id":"q\"uote\\d","state":"unknown","playerCount":0,"maxPlayers":0,"uptimeSecs":null,"cpuPercent":null,)"
       R"("ramMb":null,"version":null,"lastChecked":-5,"accentColor":null,"updateAvailable":false})"},
      {"zero keeps its fraction", zero,
       R"({"id":"z","state":"crashed","playerCount":0,"maxPlayers":0,"uptimeSecs":null,"cpuPercent":0.0,)"
       R"("ramMb":0,"version":null,"lastChecked":-5,"accentColor":null,"updateAvailable":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_server_status(c.status), c.json);
  }
}

// JSON has no NaN or infinity, so these become null in both serializers.
TEST(StatusJson, CpuPercentForms) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {12.5f, "12.5"},
      {0.1f, "0.1"},
      {100.0f, "100.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    ServerStatus s;
    s.id = "x";
    s.cpu_percent = c.value;
    std::string json = serialize_server_status(s);
    // The trailing comma ends the number: without it "0.1" would also match 0.15.
    EXPECT_NE(json.find(std::string("\"cpuPercent\":") + c.text + ","), std::string::npos) << json;

    SystemMetrics m;
    m.cpu_percent = c.value;
    json = serialize_system_metrics(m);
    // rfind() with position 0 matches only at the start, so cpuPercent must also be the first key
    // of the metrics.
    EXPECT_EQ(json.rfind(std::string("{\"cpuPercent\":") + c.text + ",", 0), 0u) << json;
  }
}

TEST(StatusJson, StateWireValuesInOrder) {
  const char* wire[] = {"online", "offline", "starting", "stopping", "crashed", "unknown"};
  // The cast ties each name to its enumerator's number; reordering ServerState breaks this test.
  for (int i = 0; i < 6; ++i) {
    base::json::Writer w;
    w.begin_object();
    write_state_field(w, static_cast<server::ServerState>(i));
    w.end_object();
    EXPECT_EQ(w.text(), std::string("{\"state\":\"") + wire[i] + "\"}");
  }
}

TEST(MetricsJson, GoldenText) {
  SystemMetrics m;
  m.cpu_percent = 37.25f;
  m.ram_used_mb = 1;
  m.ram_total_mb = 2047;
  m.disk_used_gb = 25.0;
  m.disk_total_gb = 931.5133476257324;
  m.timestamp = 1765000000;
  EXPECT_EQ(serialize_system_metrics(m),
            R"({"cpuPercent":37.25,"ramUsedMb":1,"ramTotalMb":2047,"diskUsedGb":25.0,)"
            R"("diskTotalGb":931.5133476257324,"timestamp":1765000000})");
  // Unlike a status, metrics that were never filled print zeros, not nulls.
  EXPECT_EQ(serialize_system_metrics({}),
            R"({"cpuPercent":0.0,"ramUsedMb":0,"ramTotalMb":0,"diskUsedGb":0.0,"diskTotalGb":0.0,"timestamp":0})");
}

}  // namespace
}  // namespace quilm::monitor
