/*
 * Runs setup_app against temporary folders and checks what it leaves behind: file modes, the
 * stored schema version, the server registry and the values laid over it from the panel cache. The
 * child-process tests build a small catalogue, hand it over through SetupPaths and collect
 * complaints in a string; the parent sees just the exit code and the text on standard error. Cases
 * that need earlier data write the database first and let that connection go before setup runs.
 * The last two tests stay in the test process.
 */
#include "app/setup.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app_identity.h"
#include "core/panic.h"
#include "db/database.h"
#include "panel/connect_link_cases.h"
#include "server/registry.h"
#include "support/temp_dir.h"

namespace quilm::app {
namespace {

namespace fs = std::filesystem;
using core::kAppIdentifier;
using core::PanicInfo;
using core::set_panic_hook;
using quilm::testing::TempDir;
using quilm::testing::write_file;

// Each setup run happens in a child process of its own (a death-test statement re-run from the start in
// a fresh process), because the database and the registry are set once per process. The child reports on
// standard error and ends with _Exit, so it removes its own folder first.

std::string definition(const std::string& id, const std::string& host, const std::string& connect_url = "") {
  // An empty connect_url leaves the key out altogether; otherwise the pair carries its own
  // trailing comma, so accentColor can follow in both cases. Nothing is escaped, so a quote in an
  // argument would end the JSON string early.
  const std::string link = connect_url.empty() ? "" : R"("connectUrl":")" + connect_url + R"(",)";
  return R"({"id":")" + id + R"(","displayName":"G","description":"d","game":"G","engine":"rust","icon":"i",)" + link +
         R"("accentColor":"#112233","tags":[],"installPath":{"linux":"/srv/g"},)"
         R"("remote":{"host":")" + host + R"(","sshPort":22,"sshUser":"steam"},)"
         R"("rcon":{"port":1,"protocol":"source-rcon"},"ports":[],)"
         R"("launch":{"type":"local-process","command":"./srv","workdir":"."},)"
         R"("monitor":{"type":"source-query"},"update":{"type":"steamcmd"},"mods":[],"velmoracpIntegration":true})";
}

// The manifest names the ids and each id has a file of its own beside it, so a registry built from
// this holds two servers. The hosts end in file.example.org, which tells a catalogue value from a
// cached panel one.
void write_catalogue(const fs::path& resources) {
  write_file(resources / "servers/manifest.json", R"({"servers":["alpha","beta"]})");
  write_file(resources / "servers/alpha.json", definition("alpha", "alpha.file.example.org"));
  write_file(resources / "servers/beta.json", definition("beta", "beta.file.example.org"));
}

// The lambdas hold copies of the paths, so the result doesn't depend on the arguments staying
// alive. run_failing_setup swaps one of the two members to inject a fault.
SetupPaths paths_for(const fs::path& data, const fs::path& resources) {
  return SetupPaths{[data]() -> std::expected<fs::path, std::string> { return data; },
                    [resources]() -> std::expected<fs::path, std::string> { return resources; }};
}

// The tag and the exit code go together, since EXPECT_EXIT wants both. The detail is printed
// because googletest shows the child's standard error when the match fails. The error_code
// overload keeps a failed removal from throwing before the exit.
[[noreturn]] void finish_child(const TempDir& dir, bool ok, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", ok ? "child-ok" : "child-failed", detail.c_str());
  std::error_code ec;
  fs::remove_all(dir.path(), ec);
  std::_Exit(ok ? 0 : 1);
}

int stored_version(const fs::path& db_file) {
  auto conn = db::Connection::open(db_file.string(), 0x00000001 /* read-only */);
  if (!conn) return -1;
  auto version = conn->query_value<int>("PRAGMA user_version");
  return version ? *version : -1;
}

// Permission bits of a file or folder; -1 when it is missing.
int mode_of(const fs::path& path) {
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a folder with
  // one of those set would not count as 0700.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The data folder and the database files are the user's alone, whatever the umask.
std::string private_modes_detail(const fs::path& data) {
  std::string detail;
  // SQLite normally deletes the -wal and -shm files when the last connection closes, so finding
  // them here also needs setup's connection to be open still.
  const std::pair<fs::path, int> expected[] = {
      {data, 0700}, {data / "kelvo.db", 0600}, {data / "kelvo.db-wal", 0600}, {data / "kelvo.db-shm", 0600}};
  for (const auto& [path, mode] : expected) {
    // A missing file comes back as -1, which differs from each expected mode, so absence is
    // reported in the same way as a wrong mode.
    if (const int m = mode_of(path); m != mode) detail += fmt::format("{} is {:o}; ", path.filename().string(), m);
  }
  return detail;
}

// With the umask at 0 the environment takes no permission bits away, so 0700 and 0600 have to come
// from setup itself. The data folder lies below two folders that don't exist yet, so its parents
// must be created too.
TEST(SetupDeathTest, FirstRunCreatesTheFolderTheDatabaseAndTheRegistry) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir dir;
        ::umask(0);
        const fs::path data = dir / "roaming/deeper" / kAppIdentifier;
        write_catalogue(dir / "resources");
        auto result = setup_app(paths_for(data, dir / "resources"));
        std::string detail;
        if (!result) detail += "setup failed: " + result.error() + "; ";
        detail += private_modes_detail(data);
        if (!fs::is_regular_file(data / "kelvo.db")) detail += "no kelvo.db; ";
        if (const int v = stored_version(data / "kelvo.db"); v != db::kSchemaVersion) detail += "version " + std::to_string(v) + "; ";
        if (server::registry_list().size() != 2) detail += "registry size; ";
        // An empty panel cache leaves the catalogue's values.
        auto alpha = server::registry_get("alpha");
        if (!alpha || alpha->remote.host != "alpha.file.example.org") detail += "alpha changed; ";
        finish_child(dir, detail.empty(), detail);
      },
      ::testing::ExitedWithCode(0), "child-ok");
}

// A folder and database left readable by an earlier run are tightened.
TEST(SetupDeathTest, LooserFolderAndDatabaseAreTightened) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The -wal file starts at 0644 as well, because it can hold recent rows that aren't in the main
  // file yet. SQLite takes an empty file for a new database, so setup must still bring this one to
  // kSchemaVersion.
  EXPECT_EXIT(
      {
        TempDir dir;
        const fs::path data = dir / kAppIdentifier;
        fs::create_directories(data);
        fs::permissions(data, fs::perms(0755));
        write_file(data / "kelvo.db", "");
        write_file(data / "kelvo.db-wal", "");
        for (const char* name : {"kelvo.db", "kelvo.db-wal"}) fs::permissions(data / name, fs::perms(0644));
        write_catalogue(dir / "resources");
        auto result = setup_app(paths_for(data, dir / "resources"));
        std::string detail = result ? "" : "setup failed: " + result.error() + "; ";
        detail += private_modes_detail(data);
        if (const int v = stored_version(data / "kelvo.db"); v != db::kSchemaVersion) detail += "version " + std::to_string(v) + "; ";
        finish_child(dir, detail.empty(), detail);
      },
      ::testing::ExitedWithCode(0), "child-ok");
}

// Three rows, three outcomes. The alpha row is whole and replaces host, port, user and link. In
// the beta row the port is text, so the row is passed over and the catalogue's values stay. The
// ghost row names no catalogue server and must not add one, so the list still holds two.
TEST(SetupDeathTest, CachedPanelRowsOverlayTheRegistry) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir dir;
        const fs::path data = dir / "data";
        write_catalogue(dir / "resources");
        fs::create_directories(data);
        {
          auto conn = db::open_db(data);
          if (!conn) finish_child(dir, false, conn.error());
          auto inserted = conn->execute_batch(R"(
            INSERT INTO velmoracp_server_cache (server_id, host, ssh_host, ssh_port, ssh_user, connect_url, synced_at)
            VALUES ('ghost', 'ghost.example.org', NULL, 2, 'x', NULL, 1),
                   ('alpha', 'alpha.panel.example.org', NULL, 2022, 'deploy', 'steam://connect/a:1', 1),
                   ('beta', 'beta.panel.example.org', NULL, 'not-a-port', 'deploy', NULL, 1);
          )");
          if (!inserted) finish_child(dir, false, inserted.error().message);
        }
        auto result = setup_app(paths_for(data, dir / "resources"));
        std::string detail;
        if (!result) detail += "setup failed; ";
        auto alpha = server::registry_get("alpha");
        auto beta = server::registry_get("beta");
        if (!alpha || alpha->remote.host != "alpha.panel.example.org" || alpha->remote.ssh_port != 2022 ||
            alpha->remote.ssh_user != "deploy" || alpha->connect_url != "steam://connect/a:1") {
          detail += "alpha not overlaid; ";
        }
        if (!beta || beta->remote.host != "beta.file.example.org" || beta->remote.ssh_user != "steam") {
          // Host and user are readable in that row, so checking them shows that it was skipped as
          // a whole and not applied column by column.
          detail += "beta's unreadable row was applied; ";
        }
        if (server::registry_list().size() != 2) detail += "registry size; ";
        finish_child(dir, detail.empty(), detail);
      },
      ::testing::ExitedWithCode(0), "child-ok");
}

// Makes one server per shared link case, all with the same link in their files, and caches a
// different link for each. An accepted link must replace the file's; a refused one must leave
// kFileConnectLink in place without dropping the server.
TEST(SetupDeathTest, CachedConnectLinksApplyOnlyInTheKnownForms) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir dir;
        const fs::path data = dir / "data";
        const auto cases = testing::connect_link_cases();
        std::string names;
        for (std::size_t i = 0; i < cases.size(); ++i) {
          // File name, manifest entry and cache row all hang on this id, so the loops that insert
          // and check below must build it the same way. Two cases give the manifest list
          // "link0","link1".
          const std::string id = "link" + std::to_string(i);
          names += (i == 0 ? "\"" : ",\"") + id + "\"";
          write_file(dir / "resources/servers" / (id + ".json"), definition(id, "h", testing::kFileConnectLink));
        }
        write_file(dir / "resources/servers/manifest.json", R"({"servers":[)" + names + "]}");
        fs::create_directories(data);
        {
          // Rows an older build stored without the check.
          auto conn = db::open_db(data);
          if (!conn) finish_child(dir, false, conn.error());
          for (std::size_t i = 0; i < cases.size(); ++i) {
            // The link is bound as a parameter, so whatever characters a case holds reach the
            // table unchanged.
            auto inserted = conn->execute(
                "INSERT INTO velmoracp_server_cache (server_id, connect_url, synced_at) VALUES (?1, ?2, 1)",
                "link" + std::to_string(i), cases[i].link);
            if (!inserted) finish_child(dir, false, inserted.error().message);
          }
        }
        auto result = setup_app(paths_for(data, dir / "resources"));
        std::string detail;
        if (!result) detail += "setup failed; ";
        if (server::registry_list().size() != cases.size()) detail += "registry size; ";
        for (std::size_t i = 0; i < cases.size(); ++i) {
          auto server = server::registry_get("link" + std::to_string(i));
          const std::string expected = cases[i].accepted ? cases[i].link : testing::kFileConnectLink;
          if (!server || server->connect_url != expected) detail += cases[i].label + "; ";
        }
        finish_child(dir, detail.empty(), detail);
      },
      ::testing::ExitedWithCode(0), "child-ok");
}

// Runs setup with the fault named by `label`; the panic hook reports the message and the stored database
// version before the process ends.
void run_failing_setup(const std::string& label) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path resources = dir / "resources";
  SetupPaths paths = paths_for(data, resources);
  // "missing manifest" needs no branch: no catalogue is written, so the unchanged paths already
  // lead to a resource folder without one.
  if (label == "no data dir") {
    paths.app_data_dir = []() -> std::expected<fs::path, std::string> {
      return std::unexpected(std::string("no roaming folder"));
    };
  } else if (label == "database") {
    // A folder in the place of the database file can't be opened as a database, even by root, whom
    // a permission fault would not stop.
    fs::create_directories(data / "kelvo.db");
  } else if (label == "no resource dir") {
    paths.resource_dir = []() -> std::expected<fs::path, std::string> {
      return std::unexpected(std::string("no executable folder"));
    };
  } else if (label == "servers not an array") {
    write_file(resources / "servers/manifest.json", R"({"servers":{}})");
  }
  // The hook holds copies of the paths, so it doesn't lean on this frame during a panic. It reads
  // the version before it removes the folder; where no database was made, it prints -1.
  set_panic_hook([data, root = dir.path()](const PanicInfo& info) {
    std::fprintf(stderr, "%s\nuser_version=%d\n", info.message.value_or("").c_str(),
                 stored_version(data / "kelvo.db"));
    std::error_code ec;
    fs::remove_all(root, ec);
  });
  (void)setup_app(paths);
  // Reached only when setup did not panic. The exit code 0 then fails EXPECT_DEATH, which wants a
  // non-zero end as well as the matching text.
  std::fprintf(stderr, "setup returned\n");
  std::_Exit(0);
}

TEST(SetupDeathTest, FailuresBeforeTheOverlayPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string label;
    std::string pattern;
  };
  // The manifest pattern runs from the message across the line break to the version line, which
  // shows that the database was already set up when the registry failed. Its 9 is written out,
  // unlike kSchemaVersion elsewhere, so a schema change means editing it here.
  const Case cases[] = {
      {"no data dir", "failed to get app data dir: no roaming folder"},
      {"database", "failed to init database: "},
      {"no resource dir", "resource dir: no executable folder"},
      {"missing manifest", "failed to init server registry: reading manifest at .*user_version=9"},
      {"servers not an array", "failed to init server registry: manifest.servers is not an array"},
  };
  for (const auto& c : cases) EXPECT_DEATH(run_failing_setup(c.label), c.pattern) << c.label;
}

// A regular file stands where a parent folder is needed, so the folder can't be made. This fault
// comes back as a value and not as a panic, so no child process is needed. The whole text must
// match: some words, then the system's number, such as "(os error 20)".
TEST(Setup, UncreatableDataFolderIsReturnedAsTheError) {
  TempDir dir;
  write_file(dir / "file", "x");
  write_catalogue(dir / "resources");
  auto result = setup_app(paths_for(dir / "file/data", dir / "resources"));
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), ::testing::MatchesRegex(".+ \\(os error [0-9]+\\)"));
}

// An account may have no data folder to offer, so its name is checked only when there is one. The
// override comes back as given and need not exist, while the default resource folder must be a
// real one.
TEST(Setup, DefaultPathsUseTheIdentifierFolderAndTheOverride) {
  auto data = default_app_data_dir();
  if (data) {
    EXPECT_EQ(data->filename(), kAppIdentifier);
  }
  auto paths = default_setup_paths(fs::path("/opt/quilm-resources"));
  auto resources = paths.resource_dir();
  ASSERT_TRUE(resources.has_value());
  EXPECT_EQ(*resources, fs::path("/opt/quilm-resources"));
  auto exe = default_setup_paths().resource_dir();
  ASSERT_TRUE(exe.has_value()) << exe.error();
  EXPECT_TRUE(fs::is_directory(*exe));
}

}  // namespace
}  // namespace quilm::app
