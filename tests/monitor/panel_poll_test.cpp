/*
 * Polls a fake panel for its status list and checks which records become server-status events and
 * which replies are dropped. StatusPanel serves the list and exposes the requests received, poll
 * runs one fetch at a fixed time, and payloads drains the sink for comparison. A usable reply
 * gives one event per record of an installed server, while one bad record discards the lot. The
 * fixture installs three servers before each test, and some tests replace that list. The last
 * tests run the poll as part of Monitor ticks to check its place among the other events.
 */
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "base/reply_caps.h"
#include "monitor/loop_fixture.h"
#include "monitor/monitor_loop.h"
#include "panel/panel_url.h"
#include "support/fake_panel.h"
#include "updater/update_cache.h"

namespace quilm::monitor {
namespace {

// The panel's status list on a loopback fake; "//" is the path of a base URL ending in "/".
class StatusPanel {
 public:
  explicit StatusPanel(std::unique_ptr<testing::FakePanel> fake) : fake_(std::move(fake)) {}

  void reply(int status, std::string body) { reply(testing::PanelReply::json(status, std::move(body))); }
  void reply(const testing::PanelReply& reply) {
    for (const char* path : {"/api/launcher/status", "//api/launcher/status"}) fake_->reply("GET", path, reply);
  }
  // Requests accumulate over the life of the fake, so a test that polls repeatedly compares
  // against an earlier count or the last entry.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : fake_->requests()) out.push_back(request.path);
    return out;
  }
  // True as soon as one recorded request carried an Authorization header, so a single false covers
  // all the polls made so far.
  bool authorised() const {
    for (const auto& request : fake_->requests()) {
      if (request.header("Authorization")) return true;
    }
    return false;
  }
  testing::FakePanel& fake() { return *fake_; }

 private:
  std::unique_ptr<testing::FakePanel> fake_;
};

// Returns the number of statuses emitted. The base is an expected, so the result of
// resolve_panel_base_url can be passed straight in, error included. The fixed time makes
// lastChecked predictable.
std::size_t poll(const std::expected<std::string, std::string>& base) {
  return testing::block_on(panel_status_poll(base, [] { return std::int64_t{1700000000}; }));
}

// Taking the events empties the sink, so a later call sees only what was emitted since.
std::vector<std::string> payloads(testing::RecordingSink& sink) {
  std::vector<std::string> out;
  for (auto& e : sink.take()) {
    EXPECT_EQ(e.name, "server-status");
    out.push_back(std::move(e.payload));
  }
  return out;
}

// Five records, four of them emitted: ghost is not an installed server. The rest holds the
// tolerated oddities: unknown keys, whitespace around the array, a null or absent maxPlayers, the
// same id twice, and 4294967295, the largest 32-bit player count.
const char* kGood =
    R"(  [{"kelvoId":"alpha","status":"online","playerCount":7,"maxPlayers":null,"comingSoon":false,"extra":[1,{"x":2}]},)"
    R"({"kelvoId":"ghost","status":"online","playerCount":1,"comingSoon":false},)"
    R"({"kelvoId":"beta","status":"online","playerCount":0,"maxPlayers":64,"comingSoon":true,"accentColor":"#123456","version":"b1"},)"
    R"({"kelvoId":"gamma","status":"Online","playerCount":4294967295,"maxPlayers":10,"comingSoon":false,"version":null},)"
    R"({"kelvoId":"alpha","status":"offline","playerCount":0,"comingSoon":false}])"
    "\n\t\r ";

// A missing or null maxPlayers becomes 0. The state of beta is unknown because comingSoon
// overrides its online status, and that of gamma because the status text is matched with its case.
// A repeated id is not merged, so alpha appears twice. The updateAvailable flag comes from the
// update cache, where only alpha is set.
const std::vector<std::string> kGoodStatuses = {
    R"({"id":"alpha","state":"online","playerCount":7,"maxPlayers":0,"uptimeSecs":null,"cpuPercent":null,"ramMb":null,)"
    R"("version":null,"lastChecked":1700000000,"accentColor":null,"updateAvailable":true})",
    R"({"id":"beta","state":"unknown","playerCount":0,"maxPlayers":64,"uptimeSecs":null,"cpuPercent":null,"ramMb":null,)"
    R"("version":"b1","lastChecked":1700000000,"accentColor":"#123456","updateAvailable":false})",
    R"({"id":"gamma","state":"unknown","playerCount":4294967295,"maxPlayers":10,"uptimeSecs":null,"cpuPercent":null,)"
    R"("ramMb":null,"version":null,"lastChecked":1700000000,"accentColor":null,"updateAvailable":false})",
    R"({"id":"alpha","state":"offline","playerCount":0,"maxPlayers":0,"uptimeSecs":null,"cpuPercent":null,"ramMb":null,)"
    R"("version":null,"lastChecked":1700000000,"accentColor":null,"updateAvailable":true})",
};

class PanelPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_servers({"alpha", "beta", "gamma"});
    // The panel's records carry no update flag, so a true value in a payload can only have come
    // from this entry.
    updater::update_cache().set("alpha", true);
  }
  // Members are destroyed in reverse order, so the fake panel is gone before the sink scope ends.
  testing::SinkScope sink_;
  StatusPanel panel_{std::make_unique<testing::FakePanel>()};
  testing::FakePanel& fake() { return panel_.fake(); }
};

TEST_F(PanelPollTest, UsableRecordsOfCataloguedServersInArrayOrder) {
  for (int status : {200, 500}) {  // the status code is not looked at
    SCOPED_TRACE(status);
    panel_.reply(status, kGood);
    EXPECT_EQ(poll(fake().url()), 4u);
    EXPECT_EQ(payloads(*sink_), kGoodStatuses);
  }
  EXPECT_EQ(panel_.paths(), (std::vector<std::string>{"/api/launcher/status", "/api/launcher/status"}));
  EXPECT_FALSE(panel_.authorised());
}

// Each bad record follows a good one. Emitting records while still reading the list would show up
// as one event instead of none.
TEST_F(PanelPollTest, AnyUnusableRecordRejectsTheWholeReply) {
  const std::string good = R"({"kelvoId":"alpha","status":"online","playerCount":1,"comingSoon":false})";
  // These cover a repeated key, numbers outside the unsigned 32-bit range (4294967296 is one too
  // many), a fraction, a missing required key, wrong types and an entry that is not an object.
  const char* cases[] = {
      R"({"kelvoId":"alpha","status":"online","playerCount":1,"playerCount":2,"comingSoon":false})",
      R"({"kelvoId":"alpha","status":"online","playerCount":4294967296,"comingSoon":false})",
      R"({"kelvoId":"alpha","status":"online","playerCount":-1,"comingSoon":false})",
      R"({"kelvoId":"alpha","status":"online","playerCount":1.5,"comingSoon":false})",
      R"({"kelvoId":"alpha","status":"online","playerCount":1,"maxPlayers":-3,"comingSoon":false})",
      R"({"kelvoId":"alpha","status":"online","playerCount":1,"comingSoon":"yes"})",
      R"({"kelvoId":"alpha","status":"online","playerCount":1})",
      R"({"kelvoId":"alpha","status":7,"playerCount":1,"comingSoon":false})",
      R"({"kelvoId":"alpha","status":"online","playerCount":1,"comingSoon":false,"accentColor":1})",
      R"(null)",
  };
  for (const char* bad : cases) {
    SCOPED_TRACE(bad);
    panel_.reply(200, "[" + good + "," + bad + "]");
    EXPECT_EQ(poll(fake().url()), 0u);
    EXPECT_TRUE(sink_->take().empty());
  }
  // Here the body as a whole is at fault: nothing at all, an object, text or a second array after
  // the list, a byte order mark, or a list cut off. The empty array is the exception: it is well
  // formed but has nothing to emit.
  const std::string replies[] = {"", "{}", "[]", "[" + good + "] x", "[" + good + "][]", "\xEF\xBB\xBF[" + good + "]",
                                 "[" + good};
  for (const auto& body : replies) {
    SCOPED_TRACE(body);
    panel_.reply(200, body);
    EXPECT_EQ(poll(fake().url()), 0u);
    EXPECT_TRUE(sink_->take().empty());
  }
}

// The list is read up to 1 MiB: a longer one, or one without end, is dropped like an unusable one.
TEST_F(PanelPollTest, ListsOverTheCapAreDropped) {
  const std::string good = R"([{"kelvoId":"alpha","status":"online","playerCount":1,"comingSoon":false}])";
  // Trailing spaces are allowed after the list, so the padding brings the body to exactly the cap
  // without changing its meaning. The case with one more space therefore differs in length alone.
  const std::string at_cap = good + std::string(base::http::kPanelReplyCap - good.size(), ' ');
  // The endless reply starts with a complete, usable list, so emitting as soon as the array closes
  // would wrongly give 1.
  const struct {
    const char* name;
    testing::PanelReply reply;
    std::size_t emitted;
  } cases[] = {
      {"at the cap", testing::PanelReply::json(200, at_cap), 1},
      {"one byte over", testing::PanelReply::json(200, at_cap + " "), 0},
      {"without end", testing::PanelReply::endless(200, good), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panel_.reply(c.reply);
    EXPECT_EQ(poll(fake().url()), c.emitted);
    EXPECT_EQ(sink_->take().size(), c.emitted);
  }
}

TEST_F(PanelPollTest, BaseUrlRules) {
  panel_.reply(200, R"([{"kelvoId":"beta","status":"offline","playerCount":0,"comingSoon":false}])");
  const std::string port = std::to_string(fake().port());

  // A trailing "/" doubles the slash before "api".
  EXPECT_EQ(poll(fake().url("/")), 1u);
  EXPECT_EQ(panel_.paths().back(), "//api/launcher/status");

  // Plain http to this machine by name is used; to any other host the poll is skipped unsent.
  EXPECT_EQ(poll(panel::resolve_panel_base_url("http://localhost:" + port)), 1u);
  // The names below all use the fake's own port, so a request that still reached this machine
  // would raise the count taken here.
  const auto sent = panel_.paths().size();
  for (const std::string& base : {"http://localhost.:" + port, "http://127.0.0.1.nip.io:" + port,
                                 "http://localhostx:" + port, "HTTP://example.invalid:" + port}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(poll(panel::resolve_panel_base_url(base)), 0u);
  }
  EXPECT_EQ(panel_.paths().size(), sent);

  // Nothing listening, or no usable URL: nothing emitted.
  EXPECT_EQ(poll(std::string("http://127.0.0.1:1")), 0u);
  EXPECT_EQ(poll(std::string("")), 0u);
  // The two events come from the base URL with the trailing slash and from localhost; the skipped
  // and failed polls left nothing behind.
  EXPECT_EQ(payloads(*sink_).size(), 2u);
}

// Stands outside the fixture because that one builds a plain http fake; the sink and the server
// list are therefore set up here.
TEST(PanelPollHttps, HttpsPanelThroughTheTestCa) {
  testing::SinkScope sink;
  testing::install_servers({"alpha"});
  StatusPanel panel(testing::FakePanel::https("panel.example.test"));
  panel.reply(200, R"([{"kelvoId":"alpha","status":"online","playerCount":3,"comingSoon":false}])");
  EXPECT_EQ(poll(panel.fake().url()), 1u);
  EXPECT_EQ(sink->take().size(), 1u);
}

// The status client follows redirects by the panel rule: to this machine's http, never elsewhere.
TEST_F(PanelPollTest, RedirectsOnlyWithinTheBaseUrlRule) {
  testing::FakePanel target;
  // The foreign name is routed to the target as well, so if the second redirect were followed, the
  // request would be counted there.
  target.route("localhost.evil.example");
  target.reply("GET", "/moved", testing::PanelReply::json(200, R"([{"kelvoId":"beta","status":"online","playerCount":1,"comingSoon":false}])"));
  const std::string port = std::to_string(target.port());
  fake().reply("GET", "/api/launcher/status", testing::PanelReply::redirect(302, "http://localhost:" + port + "/moved"));
  EXPECT_EQ(poll(fake().url()), 1u);
  EXPECT_EQ(payloads(*sink_).size(), 1u);

  fake().reply("GET", "/api/launcher/status",
               testing::PanelReply::redirect(302, "http://localhost.evil.example:" + port + "/moved"));
  EXPECT_EQ(poll(fake().url()), 0u);
  // The single request is the one from the localhost redirect. The second redirect was refused
  // before anything was sent to its destination.
  EXPECT_EQ(target.requests().size(), 1u);
}

// A poll tick of the loop: the probe's status first, then the panel's.
TEST_F(PanelPollTest, OnAPollTickThePanelStatusFollowsTheProbes) {
  panel_.reply(200, R"([{"kelvoId":"beta","status":"online","playerCount":2,"comingSoon":false}])");
  // Replaces the fixture's three servers with one, so each tick yields exactly one probe status.
  testing::install_servers({"beta"});
  MonitorOptions options;
  options.panel_base_url = [this]() -> std::expected<std::string, std::string> { return fake().url(); };
  options.probe = [](const server::ServerConfig& config, const ProcessSampleMap& samples) -> boost::asio::awaitable<void> {
    // A time of 1 marks the statuses that come from the probe, since both kinds of event have the
    // same name.
    emit_server_status(process_table_status(config, samples, 1));
    co_return;
  };
  Monitor monitor(std::move(options));
  // Only the third tick polls. The sink is read right after it returns, so the panel's status has
  // to be emitted before tick completes.
  for (int i = 0; i < 3; ++i) testing::run_to_end(monitor.tick());
  std::vector<std::string> order;
  // The comma after the 1 matters: without it the text would also match a present-day timestamp
  // that begins with 1.
  for (const auto& e : sink_->take()) order.push_back(e.name + (e.payload.find("\"lastChecked\":1,") != std::string::npos ? ":probe" : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"system-metrics", "server-status:probe", "system-metrics",
                                             "server-status:probe", "system-metrics", "server-status:probe",
                                             "server-status"}));
  EXPECT_EQ(panel_.paths().size(), 1u);
}

// An empty registry: the poll tick still fetches the list, and nothing it names is emitted.
TEST_F(PanelPollTest, WithNoServersTheListIsFetchedAndNothingEmitted) {
  testing::install_servers({});
  panel_.reply(200, kGood);
  MonitorOptions options;
  options.panel_base_url = [this]() -> std::expected<std::string, std::string> { return fake().url(); };
  int probes = 0;
  options.probe = [&](const server::ServerConfig&, const ProcessSampleMap&) -> boost::asio::awaitable<void> {
    ++probes;
    co_return;
  };
  Monitor monitor(std::move(options));
  for (int i = 0; i < 3; ++i) testing::run_to_end(monitor.tick());
  std::vector<std::string> names;
  for (const auto& e : sink_->take()) names.push_back(e.name);
  // The list names servers, but none is installed, so every record is passed over and three ticks
  // leave three metrics events.
  EXPECT_EQ(names, (std::vector<std::string>(3, "system-metrics")));
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(panel_.paths().size(), 1u);
}

}  // namespace
}  // namespace quilm::monitor
