// An update or a rollback whose launcher is killed (SIGKILL) at any step leaves, once the next launcher has
// started, an install folder that equals the old version or the new one byte for byte. A real
// quilm-headless runs the command and is killed by the test seam QUILM_TEST_KILL_AT at the chosen step,
// with a complete temporary file waiting to replace its target; a second one starts on the same data.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/archive_maker.h"
#include "support/headless_process.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "updater/update_sources.h"

namespace quilm::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::tar_file;

// Every entry below `root` (not followed through links): its type and mode, and the bytes of a file or
// the target of a link. Two folders with equal trees are equal byte for byte.
using Tree = std::map<std::string, std::string>;

Tree tree_of(const fs::path& root) {
  Tree tree;
  const auto describe = [](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string("(gone)");
    std::string what = fmt::format("{:o} ", st.st_mode);
    if (S_ISREG(st.st_mode)) what += testing::read_file(path);
    if (S_ISLNK(st.st_mode)) what += fs::read_symlink(path).string();
    return what;
  };
  tree["."] = describe(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    tree[fs::relative(it->path(), root).string()] = describe(it->path());
  return tree;
}

// What differs, by path, for the failure message (file bodies shortened).
std::string difference(const Tree& got, const Tree& expected) {
  std::string out;
  const auto shown = [](const std::string& what) { return what.size() > 40 ? what.substr(0, 40) + "…" : what; };
  for (const auto& [path, what] : got) {
    const auto there = expected.find(path);
    if (there == expected.end()) out += fmt::format("  extra {} {}\n", path, shown(what));
    else if (there->second != what) out += fmt::format("  changed {} {} (expected {})\n", path, shown(what), shown(there->second));
  }
  for (const auto& [path, what] : expected)
    if (!got.contains(path)) out += fmt::format("  missing {}\n", path);
  return out;
}

// The rollback's result: every entry of `restored` copied over `onto`, links and other entries of `onto` kept.
Tree overlaid(Tree onto, const Tree& restored) {
  for (const auto& [path, what] : restored) {
    if (what.starts_with("12")) continue;  // links are never copied
    onto[path] = what;
  }
  return onto;
}

std::vector<std::string> siblings(const fs::path& home) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

struct Case {
  const char* name;
  std::string kill_at;              // QUILM_TEST_KILL_AT of the first launcher
  std::string type;                 // the catalogue's update type
  std::vector<testing::TarMember> artifact;
  bool rollback = false;            // a whole update first, then a rollback that is killed
};

class KilledUpdate : public ::testing::TestWithParam<Case> {};

TEST_P(KilledUpdate, TheNextLauncherLeavesTheOldOrTheNewVersion) {
  const Case& c = GetParam();
  testing::TempDir home;
  const fs::path install = home / "srv";
  const fs::path temps = home / "tmp";
  fs::create_directories(temps);
  testing::write_file(home / "ca.pem", testing::test_ca_pem());

  // The catalogue of one server installed at `install`, its other fields as the shipped FiveM one has them.
  std::ifstream shipped(std::string(QUILM_SOURCE_DIR) + "/resources/servers/fivem.json");
  json server = json::parse(shipped);
  server["id"] = "fx";
  server["installPath"]["linux"] = install.string();
  server["launch"]["workdir"] = install.string();
  server["update"] = {{"type", c.type}};
  if (c.type == "git-hub") server["update"]["checkUrl"] = std::string(kGitHubApi) + "/repos/o/r/releases/latest";
  testing::write_file(home / "resources/servers/manifest.json", R"({"servers":["fx"]})");
  testing::write_file(home / "resources/servers/fx.json", server.dump(2));

  testing::write_file(install / "world.dat", testing::random_bytes(5 << 20, 1));
  testing::write_file(install / "server.cfg", "sv_hostname \"Velmora RP\"\n");
  testing::write_file(install / "run.sh", "#!/bin/sh\nexec ./FXServer \"$@\"\n");
  testing::write_file(install / "resources/[core]/fxmanifest.lua", "fx_version 'cerulean'\n");
  fs::create_symlink("world.dat", install / "latest.log");
  ::chmod((install / "run.sh").c_str(), 0755);
  ::chmod(install.c_str(), 0750);
  const Tree old_version = tree_of(install);

  UpdateSources sources;
  sources.set_reply("fivem", R"({"recommended":"7290"})");
  sources.set_file("fx-7290", {.body = testing::xz(testing::make_tar(c.artifact))});
  const json asset = {{"name", "server.zip"}, {"browser_download_url", std::string(kGitHubAssets) + "/files/server.zip"}};
  sources.set_reply("github", json{{"tag_name", "v2"}, {"assets", json::array({asset})}}.dump());
  sources.set_file("server.zip", {.body = testing::random_bytes(3 << 20, 3)});

  std::vector<std::string> args = {"--resource-dir", (home / "resources").string(), "--trust-ca",
                                   (home / "ca.pem").string()};
  for (const auto& host : update_source_hosts()) {
    args.push_back("--route");
    args.push_back(fmt::format("{}={}", host, sources.port()));
  }
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.path().string()},           {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()}, {"XDG_CONFIG_HOME", (home / "config").string()},
      {"TMPDIR", temps.string()},               {"VELMORACP_URL", "http://127.0.0.1:9"},
      {"QUILM_TEST_KILL_AT", std::nullopt}};

  Tree expected = old_version;
  {
    auto first_env = env;
    if (!c.rollback) first_env["QUILM_TEST_KILL_AT"] = c.kill_at;
    testing::HeadlessProcess first(args, first_env);
    ASSERT_TRUE(first.started());
    ASSERT_EQ(first.ipc("set_local_credential", {{"username", "ada"}, {"password", "pw"}})["ok"], true);
    ASSERT_EQ(first.ipc("login", {{"payload", {{"username", "ada"}, {"password", "pw"}}}})["ok"], true);
    if (c.rollback) {
      ASSERT_EQ(first.ipc("apply_server_update", {{"serverId", "fx"}}), (json{{"ok", true}, {"value", nullptr}}));
      expected = overlaid(tree_of(install), old_version);
      first.kill();
      first_env["QUILM_TEST_KILL_AT"] = c.kill_at;
      testing::HeadlessProcess again(args, first_env);
      ASSERT_TRUE(again.started());
      ASSERT_EQ(again.ipc("login", {{"payload", {{"username", "ada"}, {"password", "pw"}}}})["ok"], true);
      EXPECT_EQ(again.ipc("rollback_server", {{"serverId", "fx"}}), (json{{"ok", false}, {"error", "(no answer)"}}));
    } else {
      EXPECT_EQ(first.ipc("apply_server_update", {{"serverId", "fx"}}), (json{{"ok", false}, {"error", "(no answer)"}}));
    }
  }
  // Killed part way: something of the step is left over, in the folder or beside it.
  const auto half_made = siblings(home.path());
  EXPECT_TRUE(tree_of(install) != expected ||
              std::ranges::any_of(half_made, [](const std::string& n) { return n.starts_with(".quilm-"); }))
      << "nothing was left over: the step was never reached";
  const auto journals = home / "data/com.cindermoorex.quilm/updates-in-progress";
  EXPECT_FALSE(fs::is_empty(journals));

  testing::HeadlessProcess second(args, env);
  ASSERT_TRUE(second.started());
  const Tree after = tree_of(install);
  EXPECT_TRUE(after == expected) << difference(after, expected);
  EXPECT_TRUE(fs::is_empty(journals));
  EXPECT_TRUE(fs::is_empty(temps));
  // No half-made snapshot beside the folder; a whole one when the update got past its snapshot.
  const auto beside = siblings(home.path());
  const auto snapshots = std::ranges::count_if(beside, [](const std::string& n) { return n.starts_with("srv_rollback_"); });
  EXPECT_EQ(snapshots, c.kill_at.starts_with("snapshot") ? 0 : 1) << fmt::format("{}", fmt::join(beside, " "));
  EXPECT_TRUE(std::ranges::none_of(beside, [](const std::string& n) { return n.starts_with(".quilm-"); }))
      << fmt::format("{}", fmt::join(beside, " "));
}

const std::vector<testing::TarMember> kNewVersion = {
    tar_file("world.dat", testing::random_bytes(5 << 20, 2)), tar_file("cache/blob.bin", std::string(8 << 20, 'b')),
    tar_file("resources/[core]/fxmanifest.lua", "fx_version 'bodacious'\n", 0600),
    tar_file("server.cfg", "sv_hostname \"changed\"\n", 0666)};

std::vector<testing::TarMember> failing_after(std::vector<testing::TarMember> members) {
  members.push_back(tar_file("../outside.txt", "x"));
  return members;
}

INSTANTIATE_TEST_SUITE_P(
    AtEachStep, KilledUpdate,
    ::testing::Values(Case{"snapshot", "snapshot:3", "fivem-artifact", kNewVersion},
                      Case{"extraction_first_file", "extract", "fivem-artifact", kNewVersion},
                      Case{"extraction_in_a_new_folder", "extract:2", "fivem-artifact", kNewVersion},
                      Case{"placing_an_asset", "place", "git-hub", {}},
                      Case{"restore_after_a_failure", "restore:2", "fivem-artifact", failing_after(kNewVersion)},
                      Case{"rollback", "rollback:2", "fivem-artifact", kNewVersion, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quilm::updater
