/*
 * Runs apply_server_update and rollback_server on real folders, with a shell script in place of
 * SteamCMD and local sources for the other updaters. An update copies the install folder to a
 * sibling named with _rollback_ and digits, writes an update_history row marked as failed, runs
 * the engine and then completes that row; if the engine fails after it may have changed files, the
 * copy is put back. rollback_server finds its snapshot through the same rows. The tests therefore
 * compare the table, the folders and the audit rows after each step.
 */
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "commands/updater.h"
#include "core/runtime.h"
#include "panel/gates_fixture.h"
#include "server/launch_fixtures.h"
#include "server/registry.h"
#include "support/archive_maker.h"
#include "support/audit_rows.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/test_registry.h"
#include "updater/update_history.h"
#include "updater/update_sources.h"
#include "base/digest.h"
#include <nlohmann/json.hpp>

namespace quilm::commands {
namespace {

namespace fs = std::filesystem;
using quilm::testing::AuditRow;
using quilm::testing::block_on;
using server::UpdateType;

// Leaves out id and applied_at, so that a whole row can be compared with fixed values. The
// optionals keep a NULL column apart from an empty string.
struct HistoryRow {
  std::string server_id;
  std::optional<std::string> from_version;
  std::string to_version;
  std::optional<std::string> rollback_path;
  std::int64_t success = 0;
  bool operator==(const HistoryRow&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints the fields when a comparison
// fails, instead of the object's raw bytes.
void PrintTo(const HistoryRow& row, std::ostream* os) {
  *os << "{" << row.server_id << ", " << row.from_version.value_or("NULL") << ", " << row.to_version << ", "
      << row.rollback_path.value_or("NULL") << ", " << row.success << "}";
}

// Rows come in id order, so the tests take back() as the latest update and [0] as the first.
std::vector<HistoryRow> history() {
  std::vector<HistoryRow> rows;
  auto guard = db::db_conn();
  auto st = guard->prepare(
      "SELECT server_id, from_version, to_version, rollback_path, success FROM update_history ORDER BY id");
  EXPECT_TRUE(st);
  auto read = st->query_all([](const db::Statement& s) -> db::Result<HistoryRow> {
    HistoryRow row;
    // A required column that cannot be read becomes "?" or -1, which no test expects, so it shows
    // up as a mismatch. The two optional columns fall back to nullopt and then look like NULL.
    row.server_id = s.get<std::string>(0).value_or("?");
    row.from_version = s.get<std::optional<std::string>>(1).value_or(std::nullopt);
    row.to_version = s.get<std::string>(2).value_or("?");
    row.rollback_path = s.get<std::optional<std::string>>(3).value_or(std::nullopt);
    row.success = s.get<std::int64_t>(4).value_or(-1);
    return row;
  });
  EXPECT_TRUE(read);
  for (auto& row : *read) rows.push_back(*row);
  return rows;
}

// Starts each test with a SteamCMD server "s" whose version.txt holds 1; that file's content is
// how the tests tell the old state from the updated one.
class UpdateRollbackTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    fs::create_directories(install);
    testing::write_file(install / "version.txt", "1\n");
    add_server("s", UpdateType::steamcmd, install.string());
  }

  // servers_ keeps the whole map and is installed again after each change, so a known id is
  // replaced and the other servers stay registered. A path of nullopt means none is configured; an
  // empty string is a configured path and gets a different error.
  void add_server(const std::string& id, UpdateType type, std::optional<std::string> path) {
    server::ServerConfig config;
    config.id = id;
    config.update.type = type;
    config.update.app_id = "740";
    config.install_path.current() = std::move(path);
    servers_[id] = config;
    testing::install_registry(servers_);
  }

  // SteamCMD as a script: records its arguments, then runs `tail` (the install folder is "$2").
  void fake_steamcmd(const std::string& tail) {
    // The arguments are appended, one per line, and a later fake_steamcmd call rewrites the script
    // but not this file, so runs add up over the test.
    testing::write_script(bin / "steamcmd",
                          "printf '%s\\n' \"$@\" >> '" + (bin / "args").string() + "'\n" + tail);
  }
  // Reckons four plus signs per run, so 8 of them mean two runs; the paths passed on must not
  // contain a plus. No args file means that the script never ran.
  std::size_t steamcmd_runs() {
    if (!fs::exists(bin / "args")) return 0;
    const std::string args = testing::read_file(bin / "args");
    return static_cast<std::size_t>(std::count(args.begin(), args.end(), '+')) / 4;
  }

  core::CommandResult update(const std::string& id = "s") { return block_on(apply_server_update(id)); }
  core::CommandResult rollback(const std::string& id = "s") { return block_on(rollback_server(id)); }

  server::RegistryMap servers_;
  // The order matters: install is built from root, and path puts bin at the front of PATH, so root
  // and bin have to be constructed first.
  testing::TempDir root;
  fs::path install = root / "srv";
  testing::TempDir bin;
  testing::PathPrefix path{bin.path()};
};

// Success becomes "(null)", so one string comparison covers both outcomes and a failed assertion
// prints the actual error.
std::string error_of(const core::CommandResult& result) { return result ? "(null)" : result.error(); }

TEST_F(UpdateRollbackTest, RefusedBeforeAnything) {
  // "s" is registered and its folder exists, so the session and then the permission are all that
  // can refuse these calls.
  EXPECT_EQ(error_of(update()), "Not authenticated");
  EXPECT_EQ(error_of(rollback()), "Not authenticated");
  sign_in("member", R"(["server.launch"])");
  EXPECT_EQ(error_of(update()), "Permission denied: server.install");
  EXPECT_EQ(error_of(rollback()), "Permission denied: server.install");
  // Removes the first session, so that the one with server.install is the only one left.
  testing::exec_sql("DELETE FROM user_sessions");
  sign_in("member", R"(["server.install"])");
  EXPECT_EQ(error_of(update("nope")), "Server not found: nope");
  // Neither path has a last component to build a snapshot name from. The update stops there,
  // before the audit row and the history row that a later failure would leave.
  add_server("root", UpdateType::steamcmd, "/");
  add_server("blank", UpdateType::steamcmd, "");
  EXPECT_EQ(error_of(update("root")), "Install path '/' has no folder name");
  EXPECT_EQ(error_of(update("blank")), "Install path '' has no folder name");
  EXPECT_TRUE(testing::audit_rows().empty());
  EXPECT_TRUE(history().empty());
  EXPECT_EQ(steamcmd_runs(), 0u);
}

TEST_F(UpdateRollbackTest, AnUpdateSnapshotsAuditsAndRecordsItsOutcome) {
  sign_in("admin");
  // version.txt is in the snapshot and new.dat is not, so the rollback further down treats them
  // differently: the first is overwritten, the second stays.
  fake_steamcmd("echo 2 > \"$2/version.txt\"\necho added > \"$2/new.dat\"\n");
  fs::create_symlink("/etc/passwd", install / "link");
  ASSERT_EQ(error_of(update()), "(null)");
  ASSERT_EQ(testing::read_file(install / "version.txt"), "2\n");
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].rollback_path);
  const fs::path snapshot = *rows[0].rollback_path;
  EXPECT_TRUE(snapshot.string().starts_with(install.string() + "_rollback_"));
  // from_version is NULL because no last seen version is stored. to_version stays "unknown"
  // although the update succeeded, because the script leaves no manifest to read a version from.
  EXPECT_EQ(rows[0], (HistoryRow{"s", std::nullopt, "unknown", snapshot.string(), 1}));
  // 1 here against 2 in the install folder shows that the copy was taken before SteamCMD ran.
  EXPECT_EQ(testing::read_file(snapshot / "version.txt"), "1\n");
  // symlink_status looks at the entry itself, so a copied link would be found even if its target
  // did not exist.
  EXPECT_FALSE(fs::exists(fs::symlink_status(snapshot / "link")));
  EXPECT_EQ(testing::audit_rows(), (std::vector<AuditRow>{{"u1", "server_update_apply", "s", std::nullopt}}));

  // The rollback restores what changed and leaves what the update added.
  ASSERT_EQ(error_of(rollback()), "(null)");
  EXPECT_EQ(testing::read_file(install / "version.txt"), "1\n");
  EXPECT_EQ(testing::read_file(install / "new.dat"), "added\n");
  EXPECT_EQ(testing::audit_rows().back(), (AuditRow{"u1", "server_rollback", "s", std::nullopt}));

  // A failed update is recorded, and its snapshot can be rolled back to.
  testing::exec_sql("UPDATE servers SET last_seen_version = '1' WHERE id = 's'");
  // The UPDATE covers a server that already has a row and this INSERT one that has none, so the
  // last seen version is 1 either way.
  testing::exec_sql("INSERT OR IGNORE INTO servers (id, last_seen_version) VALUES ('s', '1')");
  fake_steamcmd("echo 3 > \"$2/version.txt\"\necho 'disk quota' >&2\nexit 5\n");
  // The reason is SteamCMD's stderr with its line break kept, followed by the note that the
  // restore has already happened.
  EXPECT_EQ(error_of(update()), "SteamCMD update failed for s: disk quota\n (the install folder was restored from its snapshot)");
  rows = history();
  ASSERT_EQ(rows.size(), 2u);
  // Both columns hold the last seen version: a failed run has no new one to name.
  EXPECT_EQ(rows[1].from_version, "1");
  EXPECT_EQ(rows[1].to_version, "1");
  EXPECT_EQ(rows[1].success, 0);
  ASSERT_TRUE(rows[1].rollback_path);
  // Each update gets a snapshot folder of its own, so the first copy is not overwritten by the
  // second.
  EXPECT_NE(rows[1].rollback_path, rows[0].rollback_path);
  // The script wrote 3 before it failed. 1 is back because the earlier rollback had restored it
  // and this update's snapshot then captured it.
  EXPECT_EQ(testing::read_file(install / "version.txt"), "1\n");
  ASSERT_EQ(error_of(rollback()), "(null)");
  EXPECT_EQ(testing::read_file(install / "version.txt"), "1\n");
}

// The row is written once the snapshot exists, so a launcher that dies during the update leaves one that
// rollback_server finds; the engine's end completes that same row.
TEST_F(UpdateRollbackTest, TheHistoryRowExistsWhileTheUpdateRuns) {
  sign_in("admin");
  const fs::path started = bin / "started";
  const fs::path go = bin / "go";
  // The script reports through "started" and then waits for "go", which holds the engine in
  // mid-run while the test reads the table. version.txt changes only after that.
  fake_steamcmd("touch '" + started.string() + "'\nwhile [ ! -e '" + go.string() +
                "' ]; do sleep 0.02; done\necho 2 > \"$2/version.txt\"\n");
  // Started as a future because update() would block this thread, and this thread has to create
  // "go" to let the script finish.
  auto running = boost::asio::co_spawn(core::new_strand(), apply_server_update("s"), boost::asio::use_future);
  // 1500 waits of 20 ms allow up to 30 seconds; the assertion after the loop tells a timeout from
  // a real start.
  for (int i = 0; i < 1500 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(started));
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].rollback_path);
  // The snapshot path is already there and success is still 0. The final row differs from this one
  // in success alone.
  EXPECT_EQ(rows[0], (HistoryRow{"s", std::nullopt, "unknown", rows[0].rollback_path, 0}));
  testing::write_file(go, "");
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(error_of(running.get()), "(null)");
  const auto done = history();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (HistoryRow{"s", std::nullopt, "unknown", rows[0].rollback_path, 1}));
}

// A failure once the engine may have changed the folder puts the snapshot back before the answer (what
// SteamCMD added stays: it tells nothing of what it writes); a failure before that restores nothing.
TEST_F(UpdateRollbackTest, AFailedUpdateRestoresItsSnapshotBeforeAnswering) {
  sign_in("admin");
  // The first case writes its reason to stdout and leaves stderr empty, and the answer still
  // carries it. The second turns version.txt into a folder, so copying the file back fails and
  // that error takes the place of the restore note. The third never starts the engine, so its
  // answer speaks of no restore.
  const struct {
    const char* name;
    std::string steamcmd;  // empty: no SteamCMD at all
    std::string answer;
    bool restored;
  } cases[] = {
      {"SteamCMD fails after changing files",
       "echo 2 > \"$2/version.txt\"\necho added > \"$2/new.dat\"\necho 'ERROR! Disk write failure'\nexit 5\n",
       "SteamCMD update failed for s: ERROR! Disk write failure (the install folder was restored from its snapshot)",
       true},
      {"the restore fails too", "rm \"$2/version.txt\"\nmkdir \"$2/version.txt\"\nexit 5\n",
       "SteamCMD update failed for s:  (Rollback copy failed: Is a directory (os error 21))", false},
      {"SteamCMD cannot start", "", "No such file or directory (os error 2)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all also copes with the folder that the second case leaves under this name, over
    // which no file could be written.
    fs::remove_all(install / "version.txt");
    testing::write_file(install / "version.txt", "1\n");
    // Declared outside the if so that the narrowed PATH lasts through the update and is undone at
    // the end of this round. It names just bin, from which the script has been removed, so a
    // SteamCMD installed elsewhere is not found.
    std::optional<testing::ScopedEnv> only_bin;
    if (c.steamcmd.empty()) {
      fs::remove(bin / "steamcmd");
      only_bin.emplace("PATH", bin.path().string());
    } else {
      fake_steamcmd(c.steamcmd);
    }
    EXPECT_EQ(error_of(update()), c.answer);
    EXPECT_EQ(history().back().success, 0);
    if (c.restored) {
      EXPECT_EQ(testing::read_file(install / "version.txt"), "1\n");
      EXPECT_EQ(testing::read_file(install / "new.dat"), "added\n");
    }
  }
}

// The FiveM artifact as the loopback hosts serve it: an archive that is refused, meets a cap or ends
// early, after a first entry has already replaced world.dat. The temporary archive is gone every time.
TEST_F(UpdateRollbackTest, ABrokenArtifactLeavesTheServerAsItWas) {
  using testing::tar_file;
  sign_in("admin");
  updater::UpdateSources sources;
  sources.set_reply("fivem", R"({"recommended":"7290"})");
  testing::TempDir temps;
  // Points temporary files at an empty folder of the test's own, so that is_empty below can prove
  // the archive was deleted.
  testing::ScopedEnv tmpdir("TMPDIR", temps.path().string());
  const fs::path fx = root / "fx";
  add_server("fx", UpdateType::fivem_artifact, fx.string());
  // Far longer than the 9 bytes of "new world", so a partly restored file cannot compare equal.
  const std::string old_world = testing::random_bytes(64 << 10, 7);
  // Random bytes hardly compress, so big.bin takes about 256 KiB of the stream. Cutting 64 KiB off
  // the end lands inside it, after world.dat has been unpacked.
  const std::string cut = testing::xz(
      testing::make_tar({tar_file("world.dat", "new world"), tar_file("big.bin", testing::random_bytes(256 << 10))}));
  const std::string restored = " (the install folder was restored from its snapshot)";
  // The forged entry claims 5 << 30 = 5368709120 bytes, more than the cap of 4294967296. The last
  // case fails at the download, before the folder is changed, so its answer carries no restore
  // note.
  const struct {
    const char* name;
    std::string artifact;  // empty: not found
    std::string answer;
  } cases[] = {
      {"a refused entry",
       testing::xz(testing::make_tar(
           {tar_file("world.dat", "new world"), tar_file("added/new.dat", "new"), tar_file("../up", "x")})),
       "Path traversal detected in tar entry: ../up" + restored},
      {"a bomb meets the cap",
       testing::xz(testing::forged_tar({tar_file("world.dat", "new world")}, "bomb.bin", 5ull << 30, 64 << 10)),
       "Extract failed for " + fx.string() + "/bomb.bin: archive unpacks to more than 4294967296 bytes" + restored},
      {"the stream ends inside a file", cut.substr(0, cut.size() - (64 << 10)),
       "Extract failed for " + fx.string() + "/big.bin: failed to unpack `big.bin` into `" + fx.string() +
           "/big.bin`" + restored},
      {"no artifact", "",
       "Download failed: HTTP status client error (404 Not Found) for url (" + updater::UpdateEndpoints{}.fivem_artifacts +
           "/artifacts/fivem/build_proot_linux/master/7290-master/fx.tar.xz)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // fx is not created beforehand, so in the first round this write makes the folder that the
    // update then snapshots.
    testing::write_file(fx / "world.dat", old_world);
    sources.set_file("fx-7290", c.artifact.empty() ? updater::FakeFile{.body = "", .status = 404}
                                                   : updater::FakeFile{.body = c.artifact});
    EXPECT_EQ(error_of(update("fx")), c.answer);
    EXPECT_EQ(testing::read_file(fx / "world.dat"), old_world);
    EXPECT_TRUE(fs::is_empty(temps.path()));
    // "../up" seen from fx would be this path, so nothing was written outside the install folder.
    EXPECT_FALSE(fs::exists(root / "up"));
    // In the first case added/new.dat comes before the refused entry, so it had been unpacked and
    // was removed again along with its folder.
    EXPECT_FALSE(fs::exists(fx / "added"));  // what the update made is gone too
  }
}

// A successful update records the version it installed as the server's last seen one: its history row
// names it and the next check starts from it. Without a version to name, the column stays as it was.
TEST_F(UpdateRollbackTest, ASuccessfulUpdateRecordsTheVersionItInstalled) {
  using testing::tar_file;
  sign_in("admin");
  updater::UpdateSources sources;
  testing::TempDir temps;
  testing::ScopedEnv tmpdir("TMPDIR", temps.path().string());
  sources.set_reply("fivem", R"({"recommended":"7290"})");
  sources.set_file("fx-7290", {.body = testing::xz(testing::make_tar({tar_file("run.sh", "new")}))});
  const std::string jar = "pack bytes";
  // The sha512 in the reply is computed from the same bytes that are served as p.jar, so the two
  // agree whatever jar holds.
  sources.set_reply("modrinth", R"([{"version_number":"2.1","files":[{"url":"https://cdn.modrinth.com/files/p.jar",)"
                                R"("filename":"p.jar","primary":true,"hashes":{"sha512":")" +
                                    base::sha512_hex(jar) + R"("}}]}])");
  sources.set_file("p.jar", {.body = jar});
  sources.set_reply("github", R"({"tag_name":"v3.0","assets":[{"name":"a.zip",)"
                              R"("browser_download_url":"https://objects.githubusercontent.com/files/a.zip"}]})");
  sources.set_file("a.zip", {.body = "zip"});

  // The installed version comes from a different place each time: the recommended build,
  // version_number, tag_name, or the buildid in appmanifest_740.acf, where 740 is the app_id set
  // by add_server. "bare" succeeds without a manifest, so its history row says "unknown" and its
  // last seen version stays unset.
  const struct {
    const char* id;
    UpdateType type;
    std::string steamcmd;  // what SteamCMD does
    std::optional<std::string> installed;
  } cases[] = {
      {"fx", UpdateType::fivem_artifact, "", "7290"},
      {"mr", UpdateType::modrinth, "", "2.1"},
      {"gh", UpdateType::git_hub, "", "v3.0"},
      {"steam", UpdateType::steamcmd,
       "mkdir -p \"$2/steamapps\"\necho '\"buildid\" \"1234567\"' > \"$2/steamapps/appmanifest_740.acf\"\n", "1234567"},
      {"bare", UpdateType::steamcmd, "true\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path folder = root / c.id;
    testing::write_file(folder / "run.sh", "old");
    add_server(c.id, c.type, folder.string());
    // add_server has already installed the map without these two fields, so they are set on the
    // kept copy and the map is installed once more.
    servers_[c.id].update.pack_id = "pack";
    servers_[c.id].update.check_url = "https://api.github.com/repos/o/r/releases/latest";
    testing::install_registry(servers_);
    if (!c.steamcmd.empty()) fake_steamcmd(c.steamcmd);
    ASSERT_EQ(error_of(update(c.id)), "(null)");
    EXPECT_EQ(history().back().to_version, c.installed.value_or("unknown"));
    EXPECT_EQ(updater::last_seen_version(c.id), c.installed);
    if (c.type == UpdateType::steamcmd) continue;  // the check reads SteamCMD's manifest itself
    // installed has a value from here on: "bare", the one case without it, is a SteamCMD server
    // and was skipped above. The sources still offer the version just installed, so the check
    // finds nothing newer.
    auto check = block_on(check_server_update(c.id));
    ASSERT_TRUE(check) << check.error();
    const auto answer = nlohmann::json::parse(check->text);
    EXPECT_EQ(answer["current_version"], *c.installed);
    EXPECT_EQ(answer["update_available"], false);  // the same update is not offered again
  }
}

TEST_F(UpdateRollbackTest, NoFolderNoSnapshot) {
  sign_in("admin");
  // A missing folder is no error by itself: there is nothing to copy, so the update goes on
  // without a snapshot until the Custom type refuses.
  add_server("gone", UpdateType::custom, (root / "missing").string());
  EXPECT_EQ(error_of(update("gone")), "Update type Custom has no automated apply — configure a concrete updater");
  // The row has no rollback_path, which is why the rollback below finds no snapshot although the
  // server has a history.
  EXPECT_EQ(history(), (std::vector<HistoryRow>{{"gone", std::nullopt, "unknown", std::nullopt, 0}}));
  EXPECT_EQ(error_of(rollback("gone")), "No rollback snapshot found for gone");
  // The update and the rollback both failed, yet each left a row: an attempt is audited once it
  // passes the first checks, whatever its outcome.
  EXPECT_EQ(testing::audit_rows().size(), 2u);
}

TEST_F(UpdateRollbackTest, TrailingSeparatorsAreNotPartOfTheSnapshotName) {
  sign_in("admin");
  fake_steamcmd("echo 2 > \"$2/version.txt\"\n");
  // On Linux a backslash is part of a name: this folder is called "srv2\".
  const fs::path backslashed = root / "srv2\\";
  fs::create_directories(backslashed);
  testing::write_file(backslashed / "version.txt", "1\n");
  add_server("slash", UpdateType::steamcmd, install.string() + "/");
  add_server("backslash", UpdateType::steamcmd, backslashed.string());
  // The expected names drop the last separator: "srv/" gives "srv_rollback_". With the slash kept,
  // the snapshot would lie inside the folder it copies.
  for (const auto& [id, folder] : {std::pair{"slash", install}, std::pair{"backslash", root / "srv2"}}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(error_of(update(id)), "(null)");
    const auto snapshot = history().back().rollback_path;
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->starts_with(folder.string() + "_rollback_")) << *snapshot;
    ASSERT_EQ(error_of(rollback(id)), "(null)");
  }
  // Only the snapshot's name loses the backslash; the rollback still writes to the folder that has
  // it in its name.
  EXPECT_EQ(testing::read_file(backslashed / "version.txt"), "1\n");
}

TEST_F(UpdateRollbackTest, ASnapshotThatFailsStopsTheUpdate) {
  sign_in("admin");
  fake_steamcmd("echo ran\n");
  // Common Linux file systems allow 255 bytes in a name. 250 fit, but "_rollback_" alone adds 10
  // and makes 260.
  const fs::path long_name = root / std::string(250, 'a');  // its snapshot's name is too long
  fs::create_directories(long_name);
  add_server("long", UpdateType::steamcmd, long_name.string());
  EXPECT_EQ(error_of(update("long")), "Rollback snapshot failed for long: File name too long (os error 36)");
  // Without a snapshot to go back to, SteamCMD is not started at all, though the attempt still
  // leaves a history row and an audit row.
  EXPECT_EQ(steamcmd_runs(), 0u);
  EXPECT_EQ(history(), (std::vector<HistoryRow>{{"long", std::nullopt, "unknown", std::nullopt, 0}}));
  EXPECT_EQ(testing::audit_rows(), (std::vector<AuditRow>{{"u1", "server_update_apply", "long", std::nullopt}}));
}

TEST_F(UpdateRollbackTest, UpdatesOfOneServerTakeTurns) {
  sign_in("admin");
  // Each run appends a line after a pause: running side by side, both would copy the same state.
  fake_steamcmd("sleep 1\necho v >> \"$2/version.txt\"\n");
  // Two strands let both coroutines run at the same time and nothing here orders them, so taking
  // turns is up to the command.
  auto first = boost::asio::co_spawn(core::new_strand(), apply_server_update("s"), boost::asio::use_future);
  auto second = boost::asio::co_spawn(core::new_strand(), apply_server_update("s"), boost::asio::use_future);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(error_of(first.get()), "(null)");
  EXPECT_EQ(error_of(second.get()), "(null)");
  const auto rows = history();
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(rows[0].rollback_path && rows[1].rollback_path);
  EXPECT_NE(*rows[0].rollback_path, *rows[1].rollback_path);
  // The states follow each other: the first snapshot holds "1", the second "1, v", the folder "1,
  // v, v". The second update took its copy after the first had finished.
  EXPECT_EQ(testing::read_file(fs::path(*rows[0].rollback_path) / "version.txt"), "1\n");
  EXPECT_EQ(testing::read_file(fs::path(*rows[1].rollback_path) / "version.txt"), "1\nv\n");
  EXPECT_EQ(testing::read_file(install / "version.txt"), "1\nv\nv\n");
}

TEST_F(UpdateRollbackTest, RollbackRefusals) {
  sign_in("admin");
  const std::string prefix = install.string() + "_rollback_";
  // The only snapshot folder on disk, so a recorded "200" passes the checks of its form and fails
  // on existence.
  fs::create_directories(prefix + "100");
  add_server("other", UpdateType::steamcmd, (root / "other").string());
  add_server("nopath", UpdateType::steamcmd, std::nullopt);
  add_server("root", UpdateType::steamcmd, "/");
  // The cases follow the order of the checks: registry, install path, folder name, prefix, digits,
  // existence. "100a" does not exist either, yet the answer is about its suffix, so the form is
  // checked before the disk. The bare prefix shows that at least one digit is needed.
  const struct {
    std::string server;
    std::string recorded;
    std::string message;
  } cases[] = {
      {"missing", prefix + "100", "Server 'missing' not found in registry"},
      {"nopath", prefix + "100", "No install path configured for nopath"},
      {"root", "/_rollback_100", "Install path '/' has no folder name"},
      {"other", prefix + "100",
       "Rollback path '" + prefix + "100' is not a valid snapshot for server 'other' (expected prefix: '" +
           (root / "other").string() + "_rollback_')"},
      {"s", prefix + "100a", "Rollback path '" + prefix + "100a' has an invalid timestamp suffix (expected digits only)"},
      {"s", prefix, "Rollback path '" + prefix + "' has an invalid timestamp suffix (expected digits only)"},
      {"s", prefix + "200", "Rollback snapshot '" + prefix + "200' does not exist"},
  };
  for (const auto& c : cases) {
    // Leaves the row inserted next as the only candidate, so the case cannot pick up an earlier
    // path.
    testing::exec_sql("DELETE FROM update_history");
    {
      // The enclosing braces end the guard's life before rollback needs the database itself.
      auto guard = db::db_conn();
      ASSERT_TRUE(guard->execute("INSERT INTO update_history (server_id, to_version, applied_at, rollback_path, "
                                 "success) VALUES (?1, 'unknown', 5, ?2, 1)",
                                 c.server, c.recorded));
    }
    EXPECT_EQ(error_of(rollback(c.server)), c.message) << c.server << " " << c.recorded;
  }
}

TEST_F(UpdateRollbackTest, TheNewestSnapshotWinsWithinOneSecond) {
  sign_in("admin");
  const std::string prefix = install.string() + "_rollback_";
  for (const char* name : {"7", "8"}) {
    // Each folder's version.txt holds its own number, so the restored text names the snapshot that
    // was chosen.
    fs::create_directories(prefix + name);
    testing::write_file(fs::path(prefix + name) / "version.txt", std::string(name) + "\n");
  }
  // Same second, the later row first by id; an older second after it.
  testing::exec_sql("INSERT INTO update_history (server_id, to_version, applied_at, rollback_path, success) VALUES "
                    "('s', 'unknown', 50, '" + prefix + "7', 1), ('s', 'unknown', 50, '" + prefix + "8', 0), "
                    "('s', 'unknown', 49, '" + prefix + "7', 1), ('s', 'unknown', 60, NULL, 0)");
  // The row at 60 is the newest but has no path and is passed over. Of the two at 50 the higher id
  // wins, even with success 0, so 8 is restored.
  ASSERT_EQ(error_of(rollback()), "(null)");
  EXPECT_EQ(testing::read_file(install / "version.txt"), "8\n");
}

}  // namespace
}  // namespace quilm::commands
