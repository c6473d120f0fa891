// An update whose launcher is killed during the extraction leaves a server that can be restored: a real
// quilm-headless is killed (SIGKILL) the moment the extraction creates its first entry in the install
// folder, started again, and rolls the server back to the snapshot's exact bytes.

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

// The catalogue of one FiveM server installed at `install`, its other fields as the shipped one has them.
void write_catalogue(const fs::path& resources, const fs::path& install) {
  std::ifstream shipped(std::string(QUILM_SOURCE_DIR) + "/resources/servers/fivem.json");
  json server = json::parse(shipped);
  server["id"] = "fx";
  server["installPath"]["linux"] = install.string();
  server["launch"]["workdir"] = install.string();
  testing::write_file(resources / "servers/manifest.json", R"({"servers":["fx"]})");
  testing::write_file(resources / "servers/fx.json", server.dump(2));
}

std::vector<fs::path> named(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every folder and file of `snapshot` is in `install` with the same mode and, for files, the same bytes.
void expect_holds(const fs::path& install, const fs::path& snapshot) {
  EXPECT_EQ(mode_of(install), mode_of(snapshot));
  for (const auto& entry : fs::recursive_directory_iterator(snapshot)) {
    const fs::path there = install / fs::relative(entry.path(), snapshot);
    SCOPED_TRACE(there.string());
    EXPECT_EQ(mode_of(there), mode_of(entry.path()));
    if (entry.is_regular_file()) {
      EXPECT_TRUE(testing::read_file(there) == testing::read_file(entry.path()));
    }
  }
}

// Blocks until something is created in `folder` (at most `limit`); false when nothing was.
class CreationWatch {
 public:
  explicit CreationWatch(const fs::path& folder) : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~CreationWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool wait(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  int fd_;
};

TEST(KilledUpdate, TheNextLauncherRollsBackToTheSnapshotsExactBytes) {
  testing::TempDir home;
  const fs::path install = home / "srv";
  const fs::path temps = home / "tmp";
  fs::create_directories(temps);
  write_catalogue(home / "resources", install);
  testing::write_file(home / "ca.pem", testing::test_ca_pem());

  const std::string old_world = testing::random_bytes(5 << 20, 1);
  testing::write_file(install / "world.dat", old_world);
  testing::write_file(install / "server.cfg", "sv_hostname \"Velmora RP\"\n");
  testing::write_file(install / "run.sh", "#!/bin/sh\nexec ./FXServer \"$@\"\n");
  ::chmod((install / "run.sh").c_str(), 0755);
  ::chmod(install.c_str(), 0750);

  // The new artifact: a new world first, then enough for the extraction to be under way when it dies.
  using testing::tar_file;
  const std::string new_world = testing::random_bytes(5 << 20, 2);
  UpdateSources sources;
  sources.set_reply("fivem", R"({"recommended":"7290"})");
  sources.set_file("fx-7290", {.body = testing::xz(testing::make_tar(
                                   {tar_file("world.dat", new_world), tar_file("cache/blob.bin", std::string(16 << 20, 0)),
                                    tar_file("server.cfg", "sv_hostname \"changed\"\n", 0666)}))});

  const std::vector<std::string> args = {
      "--resource-dir", (home / "resources").string(), "--trust-ca", (home / "ca.pem").string(),
      "--route", fmt::format("changelogs-live.fivem.net={}", sources.port()),
      "--route", fmt::format("runtime.fivem.net={}", sources.port())};
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.path().string()},           {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()}, {"XDG_CONFIG_HOME", (home / "config").string()},
      {"TMPDIR", temps.string()},               {"VELMORACP_URL", "http://127.0.0.1:9"}};

  {
    testing::HeadlessProcess first(args, env);
    ASSERT_TRUE(first.started());
    ASSERT_EQ(first.ipc("set_local_credential", {{"username", "ada"}, {"password", "pw"}})["ok"], true);
    ASSERT_EQ(first.ipc("login", {{"payload", {{"username", "ada"}, {"password", "pw"}}}})["ok"], true);
    const CreationWatch watch(install);
    std::thread update([&] { first.ipc("apply_server_update", {{"serverId", "fx"}}); });
    const bool extracting = watch.wait(std::chrono::seconds(60));
    first.kill();
    update.join();
    ASSERT_TRUE(extracting) << "the extraction never began";
  }
  // Killed part way: world.dat is the old file or the new one, never a part of either; the archive is
  // still in the temporary folder.
  const std::string world = testing::read_file(install / "world.dat");

  EXPECT_TRUE(world == old_world || world == new_world) << world.size() << " bytes";
  EXPECT_EQ(named(temps, "quilm-fivem-").size(), 1u);
  const auto snapshots = named(home.path(), "srv_rollback_");
  ASSERT_EQ(snapshots.size(), 1u);

  testing::HeadlessProcess second(args, env);
  ASSERT_TRUE(second.started());
  EXPECT_TRUE(named(temps, "quilm-fivem-").empty());  // removed at start-up
  EXPECT_EQ(second.ipc("rollback_server", {{"serverId", "fx"}}), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(testing::read_file(install / "world.dat") == old_world);
  expect_holds(install, snapshots[0]);
}

}  // namespace
}  // namespace quilm::updater
