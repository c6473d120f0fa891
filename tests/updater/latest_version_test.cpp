/*
 * Checks what latest_version answers for each kind of update source, and which request it sends to
 * get there. In the fixture tests a fake server holds a prepared reply; a test sets it, runs
 * lookup, compares the answer as text and then takes the recorded requests, so that each table
 * case counts only its own. A missing or malformed setting must fail before anything is sent,
 * which shows as an empty record. The last tests route the hosts to a closed port to see the
 * client's error text, and pin the exact JSON of a check.
 */
#include "updater/latest_version.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "seams/http_seams.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "updater/update_sources.h"

namespace quilm::updater {
namespace {

using namespace std::chrono_literals;
using quilm::testing::block_on;
using quilm::testing::HttpsServer;
using server::ServerConfig;
using server::UpdateType;

// The answer as one readable text: the JSON of the check, or "error: " and the message.
std::string describe(const std::expected<UpdateCheck, std::string>& result) {
  // Comparing whole texts covers the fields of a check at once, and a failed case prints both
  // answers in readable form.
  return result ? update_check_json(*result) : "error: " + result.error();
}

// Runs the asynchronous check to its end on the calling thread. Both arguments are taken by value
// and moved on, so a table case can pass its own fields and still use them afterwards.
std::string lookup(ServerConfig config, std::optional<std::string> current) {
  return describe(block_on(latest_version(std::move(config), std::move(current))));
}

// Release notes and size are left null, so each comparison also demands that the lookup reports
// neither.
UpdateCheck check_of(std::optional<std::string> current, std::string latest, bool available) {
  return UpdateCheck{"s1", std::move(current), std::move(latest), available, std::nullopt, std::nullopt};
}

// The test framework builds a new fixture for each test, but the cases looped over inside one test
// share the same fake and folder.
class LatestVersionTest : public ::testing::Test {
 protected:
  UpdateSources sources_;
  testing::TempDir dir_;
};

TEST_F(LatestVersionTest, Steam) {
  auto install = dir_ / "install";
  // The build id sits among tabs and CRLF line ends, which the reader of the manifest has to cope
  // with.
  testing::write_file(install / "steamapps" / "appmanifest_740.acf",
                      "\"AppState\"\r\n{\r\n\t\"appid\"\t\t\"740\"\r\n\t\"buildid\"\t\t\"12345\"\r\n}\r\n");
  // A lone 0xE9 byte is Latin-1 and not valid UTF-8. The build id 99 before it must not turn up in
  // the request or the answer.
  testing::write_file(dir_ / "latin1" / "steamapps" / "appmanifest_740.acf", "\"buildid\" \"99\" \xe9\n");
  struct Case {
    const char* name;
    std::optional<std::string> app_id;
    std::optional<std::string> install_path;
    std::optional<std::string> current;
    std::string reply;
    std::expected<UpdateCheck, std::string> expected;
    std::string target;  // the request made; empty: none
  };
  // The version sent is the manifest's build id, else the known version, else 0: a known "1" loses
  // to the manifest's 12345. The latest version falls back to the one sent when required_version
  // is not a usable whole number, so -1 gives 77, 6.0 gives 5 and the text "12" gives 0. Only a
  // boolean false in up_to_date makes an update available; the text "false" or a missing key does
  // not.
  const std::vector<Case> cases = {
      {"no appId", std::nullopt, install.string(), "1", "{}", std::unexpected("No steamcmd appId for s1"), ""},
      {"manifest build id, out of date", "740", install.string(), "1",
       R"({"response":{"success":true,"up_to_date":false,"required_version":12400}})", check_of("12345", "12400", true),
       "/ISteamApps/UpToDateCheck/v1/?appid=740&version=12345"},
      {"up to date", "740", install.string(), std::nullopt,
       R"({"response":{"up_to_date":true,"required_version":12345}})", check_of("12345", "12345", false),
       "/ISteamApps/UpToDateCheck/v1/?appid=740&version=12345"},
      {"no install path, no version: sends 0", "740", std::nullopt, std::nullopt, R"({"response":{}})",
       check_of(std::nullopt, "0", false), "/ISteamApps/UpToDateCheck/v1/?appid=740&version=0"},
      {"no manifest: the known version", "740", (dir_ / "empty").string(), "77",
       R"({"response":{"up_to_date":false,"required_version":-1}})", check_of("77", "77", true),
       "/ISteamApps/UpToDateCheck/v1/?appid=740&version=77"},
      {"manifest not UTF-8: ignored", "740", (dir_ / "latin1").string(), std::nullopt,
       R"({"response":{"up_to_date":"false","required_version":"12"}})", check_of(std::nullopt, "0", false),
       "/ISteamApps/UpToDateCheck/v1/?appid=740&version=0"},
      {"fractional required version", "740", std::nullopt, "5", R"({"response":{"required_version":6.0}})",
       check_of("5", "5", false), "/ISteamApps/UpToDateCheck/v1/?appid=740&version=5"},
      {"reply not JSON", "740", std::nullopt, "5", "<html>busy</html>",
       std::unexpected("error decoding response body"), "/ISteamApps/UpToDateCheck/v1/?appid=740&version=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = server_of(UpdateType::steamcmd);
    config.update.app_id = c.app_id;
    config.install_path.current() = c.install_path;
    // Set even for the case without an app id, so that its error can't be put down to a missing
    // reply.
    sources_.set_reply("steam", c.reply);
    EXPECT_EQ(lookup(config, c.current), describe(c.expected));
    auto seen = sources_.take_seen();
    if (c.target.empty()) {
      EXPECT_TRUE(seen.empty());
    } else {
      // ASSERT, because reading seen[0] from an empty list would be undefined.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].target, c.target);
      EXPECT_EQ(seen[0].user_agent, "(none)");
    }
  }
}

TEST_F(LatestVersionTest, FiveM) {
  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::string reply;
    std::expected<UpdateCheck, std::string> expected;
  };
  // Versions are compared for being different, not for order, and no installed version counts as
  // different. Only a text in "recommended" is used: the number 7290 gives "unknown", which
  // differs from 7000 and so still reports an update. The "latest" key of the first reply, 7300,
  // is ignored.
  const std::vector<Case> cases = {
      {"no installed version: always available", std::nullopt, R"({"recommended":"7290","latest":"7300"})",
       check_of(std::nullopt, "7290", true)},
      {"same version", "7290", R"({"recommended":"7290"})", check_of("7290", "7290", false)},
      {"other version", "7000", R"({"recommended":"7290"})", check_of("7000", "7290", true)},
      {"no recommended value", "7000", R"({"recommended":7290})", check_of("7000", "unknown", true)},
      {"reply not JSON", std::nullopt, "oops", std::unexpected("error decoding response body")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sources_.set_reply("fivem", c.reply);
    EXPECT_EQ(lookup(server_of(UpdateType::fivem_artifact), c.current), describe(c.expected));
    auto seen = sources_.take_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/changelog/versions/linux/server");
    EXPECT_EQ(seen[0].user_agent, "(none)");
  }
}

TEST_F(LatestVersionTest, FiveMLookupThatNeverAnswersTimesOut) {
  sources_.set_reply("fivem", "STALL");
  auto started = std::chrono::steady_clock::now();
  auto result = lookup(server_of(UpdateType::fivem_artifact), std::nullopt);
  auto elapsed = std::chrono::steady_clock::now() - started;
  // The text is the same as for a refused connection, so only the elapsed time tells the two
  // apart.
  EXPECT_EQ(result, "error: error sending request for url (" + UpdateEndpoints{}.fivem_changelog_api +
                        "/api/changelog/versions/linux/server)");
  // The lower bound shows that the lookup really waited for an answer; the upper one shows that it
  // gave up by itself, with room for a slow machine.
  EXPECT_GE(elapsed, 7s);
  EXPECT_LT(elapsed, 15s);
}

TEST_F(LatestVersionTest, Modrinth) {
  struct Case {
    const char* name;
    std::optional<std::string> pack_id;
    std::optional<std::string> current;
    std::string reply;
    std::expected<UpdateCheck, std::string> expected;
  };
  // The first entry of the list is the latest version. Unlike FiveM, a missing installed version
  // never reports an update, and neither does an "unknown" latest from an empty list or a reply
  // that is not an array.
  const std::vector<Case> cases = {
      {"no packId", std::nullopt, "1", "[]", std::unexpected("No packId configured for s1")},
      {"no installed version: never available", "fabric-pack", std::nullopt, R"([{"version_number":"1.2.0"}])",
       check_of(std::nullopt, "1.2.0", false)},
      {"newer version", "fabric-pack", "1.1.0", R"([{"version_number":"1.2.0"},{"version_number":"1.1.0"}])",
       check_of("1.1.0", "1.2.0", true)},
      {"same version", "fabric-pack", "1.2.0", R"([{"version_number":"1.2.0"}])", check_of("1.2.0", "1.2.0", false)},
      {"empty list", "fabric-pack", "1.1.0", "[]", check_of("1.1.0", "unknown", false)},
      {"not an array", "fabric-pack", "1.1.0", R"({"error":"not_found"})", check_of("1.1.0", "unknown", false)},
      {"reply not JSON", "fabric-pack", "1.1.0", "[", std::unexpected("error decoding response body")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = server_of(UpdateType::modrinth);
    config.update.pack_id = c.pack_id;
    sources_.set_reply("modrinth", c.reply);
    EXPECT_EQ(lookup(config, c.current), describe(c.expected));
    auto seen = sources_.take_seen();
    // Without a pack id there is no request to look at, so the checks on seen[0] below must be
    // skipped.
    if (!c.pack_id) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v2/project/fabric-pack/version?limit=1");
    // Modrinth requests carry a user agent, whereas those to Steam and FiveM are expected to have
    // none.
    EXPECT_EQ(seen[0].user_agent, "QUILM-Launcher/0.1 (quilm-launcher)");
  }
}

// Catalogue values that would change the request or the file read stay inside their own part.
TEST_F(LatestVersionTest, CatalogueValuesAreEncoded) {
  // A manifest that an app id climbing out of steamapps/ would reach.
  auto install = dir_ / "install";
  // The folder "appmanifest_" has to exist for the climb to work: the id "/../../x" would give
  // steamapps/appmanifest_/../../x.acf, which resolves to x.acf in the install folder. Without it
  // the open would fail anyway and the case would prove nothing.
  testing::write_file(install / "steamapps" / "appmanifest_" / "keep", "");
  testing::write_file(install / "x.acf", "\"buildid\" \"666\"\n");
  struct Case {
    const char* name;
    UpdateType type;
    std::string id;  // appId or packId
    std::optional<std::string> current;
    std::string expected;  // the answer; an error text starts with "error: "
    std::string raw;       // the request target as the fake saw it; empty: no request
  };
  const std::string steam = "/ISteamApps/UpToDateCheck/v1/?appid=";
  // A version or pack id is percent-encoded, so "5&appid=1" is sent as 5%26appid%3D1 and adds no
  // second parameter. An app id is refused unless it is plain digits. The pack ids "." and ".."
  // are refused too, since URL rules treat them as path steps even when their dots are escaped;
  // "../x" becomes the single segment ..%2Fx.
  const std::vector<Case> cases = {
      {"version with &", UpdateType::steamcmd, "740", "5&appid=1", "", steam + "740&version=5%26appid%3D1"},
      {"version with #", UpdateType::steamcmd, "740", "7#x", "", steam + "740&version=7%23x"},
      {"app id with &", UpdateType::steamcmd, "740&version=1", "5", "error: Invalid Steam app id: \"740&version=1\"", ""},
      {"app id with #", UpdateType::steamcmd, "740#", "5", "error: Invalid Steam app id: \"740#\"", ""},
      {"app id climbing", UpdateType::steamcmd, "/../../x", "5", "error: Invalid Steam app id: \"/../../x\"", ""},
      {"app id with a sign", UpdateType::steamcmd, "+740", "5", "error: Invalid Steam app id: \"+740\"", ""},
      {"app id with a space and a tab", UpdateType::steamcmd, "74 0\t", "5", "error: Invalid Steam app id: \"74 0\\t\"", ""},
      {"empty app id", UpdateType::steamcmd, "", "5", "error: Invalid Steam app id: \"\"", ""},
      {"pack id with &", UpdateType::modrinth, "a&limit=9", "1", "", "/v2/project/a%26limit%3D9/version?limit=1"},
      {"pack id with #", UpdateType::modrinth, "a#b", "1", "", "/v2/project/a%23b/version?limit=1"},
      {"pack id with /", UpdateType::modrinth, "a/b", "1", "", "/v2/project/a%2Fb/version?limit=1"},
      {"pack id ..", UpdateType::modrinth, "..", "1", "error: builder error", ""},
      {"pack id .", UpdateType::modrinth, ".", "1", "error: builder error", ""},
      {"pack id ../x", UpdateType::modrinth, "../x", "1", "", "/v2/project/..%2Fx/version?limit=1"},
  };
  // Both replies are good ones, so an error in a case can only come from its id.
  sources_.set_reply("steam", R"({"response":{"up_to_date":true}})");
  sources_.set_reply("modrinth", R"([{"version_number":"1"}])");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = server_of(c.type);
    if (c.type == UpdateType::steamcmd) {
      config.update.app_id = c.id;
      // This folder holds no appmanifest_740.acf, so the version sent is the case's own.
      config.install_path.current() = install.string();
    } else {
      config.update.pack_id = c.id;
    }
    const auto answer = lookup(config, c.current);
    // An empty expectation accepts any answer that is not an error, but 666 in it would mean that
    // the planted manifest was read.
    if (c.expected.empty()) {
      EXPECT_FALSE(answer.starts_with("error: ")) << answer;
      EXPECT_EQ(answer.find("666"), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer, c.expected);
    }
    auto seen = sources_.take_seen();
    if (c.raw.empty()) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].raw, c.raw);
    }
  }
}

TEST_F(LatestVersionTest, CustomAndGitHubAskNobody) {
  for (auto type : {UpdateType::custom, UpdateType::git_hub}) {
    // The known version is passed through, and "unknown" as the latest never counts as an update
    // here, even when nothing is installed.
    EXPECT_EQ(lookup(server_of(type), "3.0"), describe(check_of("3.0", "unknown", false)));
    EXPECT_EQ(lookup(server_of(type), std::nullopt), describe(check_of(std::nullopt, "unknown", false)));
  }
  EXPECT_TRUE(sources_.take_seen().empty());
}

TEST(LatestVersionFailures, UnreachableSourceGivesTheClientText) {
  const UpdateEndpoints endpoints;
  const auto dead = quilm::testing::closed_port();
  // Routes outlive this function, so they are removed at its end. The checks between are EXPECT,
  // since a failed ASSERT would return early and leave later tests in the process with a dead
  // port.
  for (const auto& host : update_source_hosts()) seams::route_host_to_loopback(host, dead);
  auto steam = server_of(UpdateType::steamcmd);
  steam.update.app_id = "740";
  // The message names the endpoint's own URL, not the loopback port that was really tried.
  EXPECT_EQ(lookup(steam, "5"), "error: error sending request for url (" + endpoints.steam_web_api +
                                    "/ISteamApps/UpToDateCheck/v1/?appid=740&version=5)");
  EXPECT_EQ(lookup(server_of(UpdateType::fivem_artifact), "5"),
            "error: error sending request for url (" + endpoints.fivem_changelog_api +
                "/api/changelog/versions/linux/server)");
  auto modrinth = server_of(UpdateType::modrinth);
  modrinth.update.pack_id = "p";
  EXPECT_EQ(lookup(modrinth, "5"),
            "error: error sending request for url (" + endpoints.modrinth_api + "/v2/project/p/version?limit=1)");
  for (const auto& host : update_source_hosts()) seams::remove_route(host);
}

// The text is compared exactly, so the order of the keys counts, and an absent value must appear
// as null instead of being left out.
TEST(UpdateCheckJson, KeysInOrderWithNulls) {
  EXPECT_EQ(update_check_json(check_of(std::nullopt, "unknown", false)),
            R"({"server_id":"s1","current_version":null,"latest_version":"unknown","update_available":false,)"
            R"("release_notes":null,"size_bytes":null})");
  EXPECT_EQ(update_check_json(check_of("1.0", "1.1", true)),
            R"({"server_id":"s1","current_version":"1.0","latest_version":"1.1","update_available":true,)"
            R"("release_notes":null,"size_bytes":null})");
}

}  // namespace
}  // namespace quilm::updater
