/*
 * Runs whole client pack installations against a local HTTPS server that plays GitHub, Modrinth
 * and CurseForge. A test builds a manifest, registers the bodies each host should return and
 * installs into a temporary home. It then compares the outcome, the files on disk, the progress
 * events and the number of requests. The request counter shows which sources were really asked,
 * which the outcome alone cannot tell.
 */
#include "packs/client_pack.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/os_error.h"
#include "base/json_write.h"
#include "core/events.h"
#include "packs/guarded_download.h"
#include "packs/install_progress.h"
#include "support/archive_maker.h"
#include "support/event_log.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quilm::packs {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Size and digest are taken from `bytes`, so the entry is right only for a body with exactly these
// bytes; a test makes a mismatch by serving something else. The entry names no source, and its
// display name, the path plus " name", is what the outcome lists show.
Json file_entry(const std::string& path, const std::string& bytes) {
  return {{"path", path}, {"name", path + " name"}, {"size", bytes.size()}, {"sha512", base::sha512_hex(bytes)}};
}

// Members are built in declaration order and destroyed in reverse. The folders must therefore
// stand before the ScopedEnv members that read their paths, and HOME and XDG_CACHE_HOME are
// released before the folders go.
class ClientPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::HttpsServer::trust();
    // One server answers for three hosts, so the key joins the Host header without its port to the
    // path: "github.com:4433" and "/pack.json" give "github.com/pack.json". A key that was not
    // registered gets a 404, which is how a test makes a source that is gone. The counter rises
    // before the lookup, so 404 answers count too.
    server_->Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      // The handler runs on the server's threads while a test may call serve(), so both take the
      // lock around `bodies_`.
      std::lock_guard lock(mutex_);
      const auto found = bodies_.find(req.get_header_value("Host").substr(0, req.get_header_value("Host").find(':')) +
                                      req.path);
      if (found == bodies_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(found->second, "application/octet-stream");
    });
    server_.start();
    for (const char* host : {"github.com", "cdn.modrinth.com", "edge.forgecdn.net"}) server_.route(host);
    core::set_event_sink(events_);
  }
  // The sink is global; clearing it keeps later events out of this test's log.
  void TearDown() override { core::set_event_sink(nullptr); }

  void serve(const std::string& host_and_path, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[host_and_path] = std::move(body);
  }

  // Each call replaces the served manifest, so a test can change its JSON and install again. Tests
  // that need exact bytes, such as a padded manifest, call serve() and install_client_pack()
  // themselves.
  std::expected<ModpackOutcome, std::string> install(const Json& manifest) {
    serve("github.com/pack.json", manifest.dump());
    return testing::block_on(install_client_pack("mc", "https://github.com/pack.json"));
  }

  static std::string outcome_json(const ModpackOutcome& outcome) {
    base::json::Writer w;
    write_modpack_outcome(w, outcome);
    return w.take();
  }

  fs::path mods() const { return home_.path() / ".minecraft" / "mods"; }

  testing::TempDir home_;
  testing::TempDir cache_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedEnv cache_env_{"XDG_CACHE_HOME", cache_.path().string()};
  testing::HttpsServer server_{{"github.com", "cdn.modrinth.com", "edge.forgecdn.net"}};
  std::shared_ptr<testing::EventLog> events_ = std::make_shared<testing::EventLog>(kModInstallProgressEvent);
  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::atomic<int> requests_{0};
};

// The blank in the id and the slash in the version are there on purpose: both must be replaced in
// the name of the cached bundle, giving Better_MC-2.0_beta.
Json pack_of(Json files) {
  return {{"format", 1},     {"id", "Better MC"},           {"name", "Better MC"}, {"version", "2.0/beta"},
          {"minecraft", "1.20.1"}, {"loader", {{"name", "fabric"}, {"version", "0.15"}}}, {"files", std::move(files)}};
}

TEST_F(ClientPackTest, TheManifestFailsTheWholeInstallation) {
  const std::string prefix = "Could not read the mod list: ";
  Json format2 = pack_of(Json::array());
  format2["format"] = 2;
  Json unsafe = pack_of(Json::array({file_entry("mods/ok.jar", "x"), file_entry("mods/../evil.jar", "x")}));
  // Marking the entry optional does not spare it from the path check, and the valid first entry
  // does not save the pack.
  unsafe["files"][1]["optional"] = true;
  std::string exact = pack_of(Json::array()).dump();
  // JSON allows trailing blanks, so the padding brings the manifest to exactly kManifestMaxBytes
  // and it still parses. That size passes; one more blank is refused.
  exact += std::string(kManifestMaxBytes - exact.size(), ' ');

  EXPECT_EQ(install(format2), std::unexpected(prefix + "Pack format 2 is not supported; update QUILM"));
  EXPECT_EQ(install(unsafe), std::unexpected(prefix + "Pack manifest has an unsafe path: mods/../evil.jar"));
  serve("github.com/pack.json", exact);
  EXPECT_TRUE(testing::block_on(install_client_pack("mc", "https://github.com/pack.json")));
  serve("github.com/pack.json", exact + " ");
  EXPECT_EQ(testing::block_on(install_client_pack("mc", "https://github.com/pack.json")),
            std::unexpected(prefix + "File too large"));
  const int before = requests_;
  EXPECT_EQ(testing::block_on(install_client_pack("mc", "https://example.org/pack.json")),
            std::unexpected(prefix + "Refused download from https://example.org/pack.json"));
  EXPECT_EQ(requests_, before);
  // Holds after the successful installation above too: a pack without files creates no mods
  // folder.
  EXPECT_FALSE(fs::exists(mods()));
}

// Nine entries, of which the server-side and the optional one are left out, so events count to 7.
// File a is already present, b comes from CurseForge and c from the bundle. d and e are left to
// the user, f and g fail. That gives installed 2 (b and c), fromBundle 1 (c) and skipped 1 (a).
TEST_F(ClientPackTest, EachFileFromTheFirstSourceThatMatches) {
  const std::string a = "present", b = "from curseforge", c = "from the bundle", d = "closed", e = "gone",
                    f = "nowhere", g = "long";
  fs::create_directories(mods());
  testing::write_file(mods() / "a.jar", a);
  Json files = Json::array();
  files.push_back(file_entry("mods/a.jar", a));
  files.back()["sha512"] = base::sha512_hex(a);
  // An upper-case digest must still match the file on disk, or a.jar would not count as skipped.
  for (auto& ch : files.back()["sha512"].get_ref<std::string&>()) ch = static_cast<char>(std::toupper(ch));
  files.push_back(file_entry("mods/b.jar", b));
  // This host is not an accepted download source, so the file has to come from the CurseForge
  // entry that follows.
  files.back()["modrinth"] = {{"project", "bee"}, {"version", "1"}, {"url", "https://evil.example/b.jar"}};
  files.back()["curseforge"] = {{"projectId", 1}, {"fileId", 2}, {"url", "https://edge.forgecdn.net/b.jar"},
                                {"page", "https://www.curseforge.com/b"}, {"distribution", true}};
  files.push_back(file_entry("shaderpacks/c.zip", c));
  files.back()["modrinth"] = {{"project", "cee"}, {"version", "1"}, {"url", "https://cdn.modrinth.com/c.zip"}};
  files.push_back(file_entry("mods/d.jar", d));
  // With distribution false the file goes to the manual list with its page, although both the URL
  // and the bundle could deliver the right bytes.
  files.back()["curseforge"] = {{"projectId", 1}, {"fileId", 2}, {"url", "https://edge.forgecdn.net/d.jar"},
                                {"page", "https://www.curseforge.com/d"}, {"distribution", false}};
  files.push_back(file_entry("mods/e.jar", e));
  files.back()["modrinth"] = {{"project", "eee"}, {"version", "1"}, {"url", "https://cdn.modrinth.com/e.jar"}};
  files.push_back(file_entry("mods/f.jar", f));
  files.push_back(file_entry("mods/g.jar", g));
  files.push_back(file_entry("mods/server.jar", "s"));
  files.back()["side"] = "server";
  files.push_back(file_entry("mods/opt.jar", "o"));
  files.back()["optional"] = true;
  Json manifest = pack_of(files);
  manifest["bundle"] = {{"url", "https://github.com/bundle.mrpack"}};
  serve("edge.forgecdn.net/b.jar", b);
  serve("edge.forgecdn.net/d.jar", d);
  // The answer arrives, but its bytes do not match the manifest, so the installer moves on to the
  // bundle.
  serve("cdn.modrinth.com/c.zip", "corrupt");
  // The copy of g.jar is "longer", 6 bytes where the manifest says 4, so it is rejected and the
  // file fails. f.jar is in no source at all.
  serve("github.com/bundle.mrpack", testing::make_zip({{"overrides/shaderpacks/c.zip", c},
                                                      {"overrides/mods/d.jar", d},
                                                      {"overrides/mods/g.jar", g + "er"}}));

  const auto outcome = install(manifest);
  ASSERT_TRUE(outcome) << outcome.error();
  const std::string folder = mods().string();
  EXPECT_EQ(outcome_json(*outcome),
            R"({"pack":"Better MC","version":"2.0/beta","installed":2,"skipped":1,"fromBundle":1,"manual":[)"
            R"({"name":"mods/d.jar name","fileName":"d.jar","page":"https://www.curseforge.com/d","folder":")" +
                folder + R"("},)"
            R"({"name":"mods/e.jar name","fileName":"e.jar","page":"https://modrinth.com/project/eee","folder":")" +
                folder + R"("}],)"
            R"("failed":["mods/f.jar name","mods/g.jar name"]})");
  EXPECT_EQ(testing::read_file(mods() / "b.jar"), b);
  EXPECT_EQ(testing::read_file(home_.path() / ".minecraft" / "shaderpacks" / "c.zip"), c);
  EXPECT_FALSE(fs::exists(mods() / "d.jar"));
  EXPECT_TRUE(fs::exists(cache_.path() / "QUILM" / "packs" / "Better_MC-2.0_beta.mrpack"));

  std::vector<std::string> seen;
  for (const Json& event : events_->payloads()) {
    EXPECT_EQ(event["serverId"], "mc");
    EXPECT_EQ(event["total"], 7);
    EXPECT_FALSE(event.contains("message"));
    seen.push_back(std::to_string(event["current"].get<int>()) + " " + event["state"].get<std::string>());
  }
  // `current` is the file's position from 1. A skipped file sends one event; the others send
  // "downloading" once, however many sources are tried, and then one final state.
  EXPECT_EQ(seen, (std::vector<std::string>{"1 skipped", "2 downloading", "2 done", "3 downloading", "3 done",
                                            "4 downloading", "4 manual", "5 downloading", "5 manual",
                                            "6 downloading", "6 error", "7 downloading", "7 error"}));
}

TEST_F(ClientPackTest, TheBundleIsFetchedOnceAndTheCachedFileIsUsedAsItIs) {
  const std::string x = "x bytes", y = "y bytes";
  Json manifest = pack_of(Json::array({file_entry("mods/x.jar", x), file_entry("mods/y.jar", y)}));
  const std::string zip = testing::make_zip({{"overrides/mods/x.jar", x}, {"overrides/mods/y.jar", y}});
  // 128 hex digits is the right length for a SHA-512, so the value is well formed and fails only
  // on comparison.
  manifest["bundle"] = {{"url", "https://github.com/bundle.mrpack"}, {"sha512", std::string(128, 'a')}};
  serve("github.com/bundle.mrpack", zip);

  // A wrong digest: nothing written, and the second file does not ask again.
  int before = requests_;
  auto outcome = install(manifest);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->failed, (std::vector<std::string>{"mods/x.jar name", "mods/y.jar name"}));
  EXPECT_EQ(requests_ - before, 2);  // the manifest and one bundle download
  const fs::path cached = cache_.path() / "QUILM" / "packs" / "Better_MC-2.0_beta.mrpack";
  EXPECT_FALSE(fs::exists(cached));
  // The cache folder was created, but the rejected download left neither the bundle nor a partial
  // file in it.
  EXPECT_TRUE(fs::is_empty(cached.parent_path()));

  // A corrupt cached file is used without a download; its entries fail their own tests.
  testing::write_file(cached, "not a zip");
  before = requests_;
  outcome = install(manifest);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->failed.size(), 2u);
  // Only the manifest is requested. The cached file is not checked against the manifest's bundle
  // digest, which is still the wrong one here.
  EXPECT_EQ(requests_ - before, 1);

  // With the right digest the bundle delivers both files.
  fs::remove(cached);
  manifest["bundle"]["sha512"] = base::sha512_hex(zip);
  outcome = install(manifest);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->installed, 2u);
  // Files from the bundle count in `installed` as well, so both numbers are 2.
  EXPECT_EQ(outcome->from_bundle, 2u);
  EXPECT_EQ(testing::read_file(mods() / "y.jar"), y);
}

// Bytes that came but could not be written are the file's failure, with the write's text; no other source
// is tried and the user is not sent to a download page for a file they already have.
TEST_F(ClientPackTest, AFileThatCannotBeWrittenFailsWithTheWriteError) {
  const std::string w = "wf bytes", s = "shader bytes";
  fs::create_directories(mods() / "wf.jar");                              // a folder in the way
  testing::write_file(home_.path() / ".minecraft" / "shaderpacks", "x");  // a file in the folder's place
  Json files = Json::array({file_entry("mods/wf.jar", w), file_entry("shaderpacks/s.zip", s)});
  files[0]["modrinth"] = {{"project", "wf"}, {"version", "1"}, {"url", "https://cdn.modrinth.com/wf.jar"}};
  // A second source with the right bytes is served on purpose: asking it would raise the request
  // count below to 4.
  files[0]["curseforge"] = {{"projectId", 1}, {"fileId", 2}, {"url", "https://edge.forgecdn.net/wf.jar"},
                            {"page", "https://www.curseforge.com/wf"}, {"distribution", true}};
  files[1]["modrinth"] = {{"project", "s"}, {"version", "1"}, {"url", "https://cdn.modrinth.com/s.zip"}};
  serve("cdn.modrinth.com/wf.jar", w);
  serve("edge.forgecdn.net/wf.jar", w);
  serve("cdn.modrinth.com/s.zip", s);

  const int before = requests_;
  const auto outcome = install(pack_of(files));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(requests_ - before, 3);  // the manifest and one download per file
  EXPECT_TRUE(outcome->manual.empty());
  ASSERT_EQ(outcome->failed.size(), 2u);
  // Renaming a file over a folder gives EISDIR, so the whole text is known. For the shader only
  // the prefix and some text after it are required.
  EXPECT_EQ(outcome->failed[0], "mods/wf.jar name: " + base::os_error_text(EISDIR));
  EXPECT_TRUE(outcome->failed[1].starts_with("shaderpacks/s.zip name: ")) << outcome->failed[1];
  EXPECT_GT(outcome->failed[1].size(), std::string("shaderpacks/s.zip name: ").size());
  EXPECT_TRUE(fs::is_directory(mods() / "wf.jar"));
  // The one entry left is the wf.jar folder itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(mods()), fs::directory_iterator()), 1);  // no temporary left

  std::vector<std::string> seen;
  for (const Json& event : events_->payloads())
    seen.push_back(std::to_string(event["current"].get<int>()) + " " + event["state"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"1 downloading", "1 error", "2 downloading", "2 error"}));
}

TEST(BundleCacheStem, OneUnderscorePerCharacter) {
  EXPECT_EQ(bundle_cache_stem("Better MC", "2.0/beta"), "Better_MC-2.0_beta");
  // "ä" is two bytes in UTF-8 but yields one underscore, so the replacement counts characters, not
  // bytes. Dots and digits stay.
  EXPECT_EQ(bundle_cache_stem("päck", "1.0"), "p_ck-1.0");
}

}  // namespace
}  // namespace quilm::packs
