/*
 * Runs the client mod sync from end to end against two local servers, one standing for the
 * Modrinth API and one for its CDN. The tests describe the newest file of each mod through list(),
 * define the server's mods through install() and then call sync(), which returns the progress
 * events as short lines. Both servers answer from the same listings, guarded by a mutex because
 * their handlers run on other threads. The tests compare the events, the files left in the mods
 * folder and the API requests that were made.
 */
#include "packs/mod_sync.h"

#include <cctype>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "core/events.h"
#include "packs/install_progress.h"
#include "packs/mod_files.h"
#include "panel/gates_fixture.h"
#include "server/registry.h"
#include "support/event_log.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_registry.h"

namespace quilm::packs {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The name has to be the id plus " name", because sync() checks each event against that pattern.
server::ModEntry modrinth_mod(std::string id, bool enabled = true) {
  return {id, id + " name", "mod", "modrinth", enabled, std::nullopt, false, std::nullopt};
}

// The newest file of a mod as the fake API lists it: `file_name` served from the CDN with `bytes`,
// listed with `sha512` (the bytes' digest unless given).
struct Listing {
  std::string file_name;
  std::string bytes;
  std::optional<std::string> sha512;
};

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A Minecraft server whose mods are synced into a temporary home's mods folder, against a plain-HTTP fake
// of the Modrinth API (MODRINTH_API_BASE) and an HTTPS fake of its CDN.
class ModSyncTest : public testing::DatabaseTest {
 protected:
  // The base class sets up first. Both servers are started before the API address goes into the
  // environment, and the event sink comes last.
  void SetUp() override {
    DatabaseTest::SetUp();
    testing::HttpsServer::trust();
    api_->server().Get(R"(/v2/project/([^/]+)/version)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // Notes each request as "id?limit agent", so a test can count the requests and check their
      // parameters in one string.
      asked_.push_back(req.matches[1].str() + "?" + req.get_param_value("limit") + " " +
                       req.get_header_value("User-Agent"));
      const auto found = listings_.find(req.matches[1].str());
      // A mod that was never listed gets a 404 here and from the CDN below.
      if (found == listings_.end()) {
        res.status = 404;
        return;
      }
      const Listing& l = found->second;
      const Json file = {{"url", "https://cdn.modrinth.com/data/" + req.matches[1].str()},
                         {"filename", l.file_name},
                         {"hashes", {{"sha512", l.sha512.value_or(base::sha512_hex(l.bytes))}}}};
      // Answers with an array holding a single version that has a single file, so the newest
      // version is the only one there is to choose.
      res.set_content(Json::array({{{"version_number", "1"}, {"files", Json::array({file})}}}).dump(),
                      "application/json");
    });
    api_->start();
    cdn_->Get(R"(/data/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      const auto found = listings_.find(req.matches[1].str());
      if (found == listings_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(found->second.bytes, "application/java-archive");
    });
    cdn_.start();
    // Sends the real CDN host name to the local server, so the download addresses in the listing
    // can keep that name.
    cdn_.route("cdn.modrinth.com");
    api_env_.emplace("MODRINTH_API_BASE", api_->url());
    core::set_event_sink(events_);
  }
  void TearDown() override {
    core::set_event_sink(nullptr);
    testing::install_registry({});
  }

  // Replaces the whole registry with one server called "mc", the id that sync() and the mod_state
  // rows rely on.
  static void install(std::vector<server::ModEntry> mods, std::string engine = "minecraft",
                      std::optional<std::string> install_path = std::nullopt) {
    server::ServerConfig c;
    c.id = "mc";
    c.display_name = "Modded World";
    c.engine = std::move(engine);
    c.install_path.linux = std::move(install_path);
    c.mods = std::move(mods);
    server::RegistryMap map;
    map.emplace(c.id, std::move(c));
    testing::install_registry(std::move(map));
  }

  // Has to be called before sync(); a second call for the same id replaces the first listing.
  void list(const std::string& id, Listing listing) {
    std::lock_guard lock(mutex_);
    listings_[id] = std::move(listing);
  }

  // "current state" or "current state: message" per event, after checking the fields every event shares.
  std::vector<std::string> sync() {
    // Wraps the sync in a coroutine that returns true, so that block_on has a value to wait for.
    auto run = []() -> boost::asio::awaitable<bool> {
      co_await sync_client_mods("mc");
      co_return true;
    };
    testing::block_on(run());
    std::vector<std::string> seen;
    for (const Json& e : events_->payloads()) {
      EXPECT_EQ(e["serverId"], "mc");
      EXPECT_EQ(e["modName"], e["modId"].get<std::string>() + " name");
      EXPECT_TRUE(e.contains("message"));
      std::string line = std::to_string(e["current"].get<int>()) + "/" + std::to_string(e["total"].get<int>()) +
                         " " + e["modId"].get<std::string>() + " " + e["state"].get<std::string>();
      // Ties the message to the state: an error must carry a text, and each other state must carry
      // null.
      if (e["state"] == "error") line += ": " + e["message"].get<std::string>();
      else EXPECT_TRUE(e["message"].is_null()) << line;
      seen.push_back(std::move(line));
    }
    return seen;
  }

  // Maps each file name in the mods folder to its content, without the record the sync keeps
  // there. The folder must exist, since the directory iterator throws otherwise.
  std::map<std::string, std::string> folder() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(mods()))
      if (entry.path().filename() != kModFilesRecord)
        files[entry.path().filename().string()] = testing::read_file(entry.path());
    return files;
  }

  fs::path mods() const { return home_.path() / ".minecraft" / "mods"; }

  testing::TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  // Plain HTTP is enough here because the API address comes from the environment, while the CDN is
  // reached through https addresses.
  std::unique_ptr<testing::HttpsServer> api_ = testing::HttpsServer::plain_http();
  testing::HttpsServer cdn_{{"cdn.modrinth.com"}};
  // Optional because the value is the API server's address, which SetUp sets once that server has
  // started; a test can replace it later.
  std::optional<testing::ScopedEnv> api_env_;
  std::shared_ptr<testing::EventLog> events_ = std::make_shared<testing::EventLog>(kModInstallProgressEvent);
  std::mutex mutex_;
  std::map<std::string, Listing> listings_;
  std::vector<std::string> asked_;
};

// Each case says what lies in the mods folder beforehand, what the API lists, which states must be
// reported and what the file holds afterwards. The cases run in a single sync, so the numbering of
// the events and the final folder are checked as a whole.
TEST_F(ModSyncTest, KeepsCurrentFilesAndFetchesTheRestChecked) {
  sign_in("owner");
  struct Case {
    std::string id;
    std::optional<std::string> local;  // the mods folder's file of that name before the sync
    Listing listing;
    std::vector<std::string> states;
    std::optional<std::string> after;  // the file afterwards (none: absent)
  };
  const std::string mismatch = "SHA-512 hash mismatch for mod tampered — file may be corrupted or tampered";
  // A file is skipped when its digest equals the listed one, with capitals in the listed digest
  // making no difference. For "sub/nested.jar" only the last part of the name counts, so
  // nested.jar in the mods folder is current.
  const Case cases[] = {
      {"current", "same bytes", {"current.jar", "same bytes", std::nullopt}, {"skipped"}, "same bytes"},
      {"capitals", "cap bytes", {"capitals.jar", "cap bytes", upper(base::sha512_hex("cap bytes"))}, {"skipped"},
       "cap bytes"},
      {"nested", "nested bytes", {"sub/nested.jar", "nested bytes", std::nullopt}, {"skipped"}, "nested bytes"},
      // Not written by QUILM (the record does not name it): never written over.
      {"changed", "old bytes", {"changed.jar", "new bytes", std::nullopt},
       {"downloading", "error: changed.jar belongs to the user"}, "old bytes"},
      {"missing", std::nullopt, {"missing.jar", "fresh", std::nullopt}, {"downloading", "done"}, "fresh"},
      {"tampered", "kept bytes", {"tampered.jar", "evil bytes", base::sha512_hex("good bytes")},
       {"downloading", "error: " + mismatch}, "kept bytes"},
      {"fresh-name", std::nullopt, {"fresh-name-2.jar", "v2", std::nullopt}, {"downloading", "done"}, std::nullopt},
  };
  fs::create_directories(mods());
  testing::write_file(mods() / "fresh-name-1.jar", "v1");  // an older file of a renamed mod stays
  std::vector<server::ModEntry> entries;
  // fresh-name-2.jar is entered here and not through its case, so that both the old and the new
  // file of that mod are expected side by side.
  std::map<std::string, std::string> expected_folder{{"fresh-name-1.jar", "v1"}, {"fresh-name-2.jar", "v2"}};
  std::vector<std::string> expected_events;
  const std::size_t total = std::size(cases);
  for (std::size_t i = 0; i < total; ++i) {
    const Case& c = cases[i];
    entries.push_back(modrinth_mod(c.id));
    list(c.id, c.listing);
    const std::string name = fs::path(c.listing.file_name).filename().string();
    if (c.local) testing::write_file(mods() / name, *c.local);
    if (c.after) expected_folder[name] = *c.after;
    // Positions start at 1 and count only the mods that take part, so the first line is "1/7
    // current skipped". The entries added after this loop must not raise the total.
    for (const auto& state : c.states)
      expected_events.push_back(fmt::format("{}/{} {} {}", i + 1, total, c.id, state));
  }
  // Left out: another source, "Modrinth" in capitals, a mod switched off in mod_state (its definition
  // says on), a mod switched off by its definition.
  entries.push_back({"cf", "cf name", "mod", "curseforge", true, std::nullopt, false, std::nullopt});
  entries.push_back({"caps", "caps name", "mod", "Modrinth", true, std::nullopt, false, std::nullopt});
  entries.push_back(modrinth_mod("switched-off"));
  entries.push_back(modrinth_mod("off-by-definition", false));
  // The definition has this mod switched on, so the row in the database must win for it to be left
  // out.
  testing::exec_sql("INSERT INTO mod_state (server_id, mod_id, enabled) VALUES ('mc', 'switched-off', 0)");
  install(std::move(entries));

  EXPECT_EQ(sync(), expected_events);
  EXPECT_EQ(folder(), expected_folder);  // nothing half-written beside the files
  // Taken after sync() has returned: the handlers need the same mutex, and holding it during the
  // sync would block them.
  std::lock_guard lock(mutex_);
  // Seven mods are checked with one request each, and the four that are not skipped ask again for
  // their download: 7 * 2 - 3 = 11.
  ASSERT_EQ(asked_.size(), total * 2 - 3);  // the sync's check, and the download's own listing
  EXPECT_EQ(asked_.front(), "current?1 QUILM-Launcher/0.1 (quilm-launcher)");
}

// Shader and resource packs, and a mandatory mod in the server's folder, are current where their
// download puts them; a file in another folder is not.
TEST_F(ModSyncTest, AModIsCurrentInTheFolderItsDownloadWritesTo) {
  sign_in("owner");
  const fs::path minecraft = home_.path() / ".minecraft";
  const fs::path server = home_.path() / "server";
  struct Case {
    server::ModEntry mod;
    fs::path local;  // where its newest file already is
    std::vector<std::string> states;
  };
  // Mandatory and category are the two fields that decide the folder, so they are the ones the
  // cases vary.
  const auto entry = [](std::string id, bool mandatory, std::optional<std::string> category) {
    return server::ModEntry{id, id + " name", "mod", "modrinth", true, std::nullopt, mandatory, std::move(category)};
  };
  // The last case has the right bytes in shaderpacks, but its category "mod" belongs in the mods
  // folder, so it is downloaded again. The mandatory mod is looked for below the server's install
  // path.
  const Case cases[] = {
      {entry("shader", false, "shader"), minecraft / "shaderpacks", {"skipped"}},
      {entry("pack", false, "resource-pack"), minecraft / "resourcepacks", {"skipped"}},
      {entry("core", true, std::nullopt), server / "mods", {"skipped"}},
      {entry("misplaced", false, "mod"), minecraft / "shaderpacks", {"downloading", "done"}},
  };
  std::vector<server::ModEntry> defined;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    list(c.mod.id, {c.mod.id + ".zip", c.mod.id + " bytes", std::nullopt});
    fs::create_directories(c.local);
    // The local file holds the same bytes as the listing, so the folder alone decides between
    // skipped and downloaded.
    testing::write_file(c.local / (c.mod.id + ".zip"), c.mod.id + " bytes");
    defined.push_back(c.mod);
    for (const auto& state : c.states) expected.push_back(fmt::format("{}/4 {} {}", i + 1, c.mod.id, state));
  }
  // The install path is needed here because the mandatory mod's folder is derived from it.
  install(std::move(defined), "minecraft", server.string());
  EXPECT_EQ(sync(), expected);
  EXPECT_EQ(testing::read_file(mods() / "misplaced.zip"), "misplaced bytes");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(asked_.size(), 5u);  // four checks, one download
}

// The definition has the mod switched off and the database row has it on; the row wins in this
// direction too. The mods folder does not exist beforehand, so the download also has to create it.
TEST_F(ModSyncTest, ModStateSwitchesAModOnAgainstItsDefinition) {
  sign_in("owner");
  list("late", {"late.jar", "late bytes", std::nullopt});
  install({modrinth_mod("late", false)});
  testing::exec_sql("INSERT INTO mod_state (server_id, mod_id, enabled) VALUES ('mc', 'late', 1)");
  EXPECT_EQ(sync(), (std::vector<std::string>{"1/1 late downloading", "1/1 late done"}));
  EXPECT_EQ(folder(), (std::map<std::string, std::string>{{"late.jar", "late bytes"}}));
}

// The permission concerns the download and not the check: a member still gets "skipped" for a file
// that is current. The refusal is reported as that mod's error, after its "downloading" event, and
// does not end the sync.
TEST_F(ModSyncTest, WithoutTheDownloadPermissionEachModNotCurrentFails) {
  sign_in("member");
  fs::create_directories(mods());
  testing::write_file(mods() / "here.jar", "here");
  list("here", {"here.jar", "here", std::nullopt});
  list("absent", {"absent.jar", "absent", std::nullopt});
  install({modrinth_mod("here"), modrinth_mod("absent")});
  EXPECT_EQ(sync(), (std::vector<std::string>{"1/2 here skipped", "2/2 absent downloading",
                                              "2/2 absent error: Permission denied: mods.download"}));
  EXPECT_EQ(folder(), (std::map<std::string, std::string>{{"here.jar", "here"}}));
}

// Without a listing the sync cannot tell whether a.jar is current, so even a mod with a local file
// goes on to the download, which then fails for the same reason.
TEST_F(ModSyncTest, AnUnreachableApiSendsEveryModToTheDownload) {
  sign_in("owner");
  fs::create_directories(mods());
  testing::write_file(mods() / "a.jar", "a");
  // emplace destroys the earlier override before it makes the new one, so the two do not nest.
  // Nothing listens on the closed port, so connections are refused at once.
  api_env_.emplace("MODRINTH_API_BASE", "http://127.0.0.1:" + std::to_string(testing::closed_port()));
  install({modrinth_mod("a"), modrinth_mod("b")});
  const auto seen = sync();
  // Two events for each of the two mods; the indexing below depends on it, with events 0 and 1 for
  // "a" and 2 and 3 for "b".
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string at = fmt::format("{}/2 {} ", i + 1, i == 0 ? "a" : "b");
    EXPECT_EQ(seen[2 * i], at + "downloading");
    // Only the start of the text is compared, since the rest comes from the network error.
    EXPECT_TRUE(seen[2 * i + 1].starts_with(at + "error: Modrinth API request failed: ")) << seen[2 * i + 1];
  }
  // The failed attempts leave the user's file as it was and add nothing beside it.
  EXPECT_EQ(folder(), (std::map<std::string, std::string>{{"a.jar", "a"}}));
}

// With nothing to sync there must be no events at all, and the mods folder must not be created
// either.
TEST_F(ModSyncTest, StopsSilently) {
  sign_in("owner");
  struct Case {
    std::string label;
    std::optional<std::vector<server::ModEntry>> mods;  // none: the server is gone
  };
  const Case cases[] = {
      {"server gone", std::nullopt},
      {"no enabled Modrinth mod", std::vector{modrinth_mod("off", false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.mods) install(*c.mods);
    else testing::install_registry({});
    EXPECT_TRUE(sync().empty());
    EXPECT_FALSE(fs::exists(mods()));
  }
  // A mods folder that cannot be made (a file in its place).
  testing::write_file(home_.path() / ".minecraft", "not a folder");
  install({modrinth_mod("a")});
  EXPECT_TRUE(sync().empty());
}

}  // namespace
}  // namespace quilm::packs
