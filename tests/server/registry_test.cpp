/*
 * Checks how server definitions are read from a resource folder and how the registry shared by the
 * whole process hands them out. The catalogue tests build a manifest and definition files in a
 * temporary folder, load it and compare the resulting keys or the error text. The registry tests
 * depend on global state: the death tests need it empty and so run their statements in child
 * processes, while the others first replace its content with install_registry. The last test loads
 * the real resources from the source tree.
 */
#include "server/registry.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/ssh_args.h"
#include "support/temp_dir.h"
#include "support/test_registry.h"

namespace quilm::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using quilm::testing::TempDir;
using quilm::testing::write_file;

// A valid definition whose id is `id`.
std::string definition(const std::string& id, const std::string& linux_path = "/srv/game") {
  // Both arguments go into the JSON text as they are, without escaping, so a quote or backslash in
  // them changes or breaks the document. The non-UTF-8 case relies on this to put a raw 0xFF byte
  // inside the id.
  return R"({"id":")" + id + R"(","displayName":"Game","description":"d","game":"Game","engine":"rust",)"
         R"("icon":"i","accentColor":"#112233","tags":[],)"
         R"("installPath":{"windows":"C:\\Game","linux":")" + linux_path + R"(","macos":null},)"
         R"("remote":{"host":"","sshPort":22,"sshUser":"steam"},"rcon":{"port":28016,"protocol":"source-rcon"},)"
         R"("ports":[],"launch":{"type":"local-process","command":"./srv","workdir":"."},)"
         R"("monitor":{"type":"source-query"},"update":{"type":"steamcmd"},"mods":[],)"
         R"("velmoracpIntegration":false})";
}

// Collects the map keys rather than the ids inside the definitions, since the two may differ. The
// ordered set makes comparisons independent of the map's own order.
std::set<std::string> keys_of(const RegistryMap& map) {
  std::set<std::string> keys;
  for (const auto& [key, config] : map) keys.insert(key);
  return keys;
}

// One folder layout together with the keys that loading must give. Layouts that make the load
// itself fail belong in ManifestErrors, because the loop here asserts success.
struct CatalogueCase {
  std::string label;
  std::string manifest;                     // written as servers/manifest.json
  std::map<std::string, std::string> files; // relative to the resource folder
  std::set<std::string> expected;           // keys, when loading succeeds
};

// A listed name that can't be used costs only its own entry: with "alpha" and "ghost" listed and
// no ghost file, loading succeeds with just "alpha". Non-string items are skipped, a repeated name
// gives one key, and white space after a definition is accepted while a comma is not. For
// "../outside" and "sub/inner" a valid file does exist where the path would lead, so they are left
// out because of the name and not because a file is missing.
TEST(ServerCatalogue, ListedFilesThatFailAreLeftOut) {
  const std::string good = definition("alpha");
  const CatalogueCase cases[] = {
      {"empty list", R"({"servers":[]})", {}, {}},
      {"other members ignored", R"({"version":3,"servers":["alpha"],"x":null})", {{"servers/alpha.json", good}},
       {"alpha"}},
      {"non-string names", R"({"servers":["alpha",5,null,{"n":"beta"},["beta"],true,"beta"]})",
       {{"servers/alpha.json", good}, {"servers/beta.json", definition("beta")}}, {"alpha", "beta"}},
      {"missing file", R"({"servers":["alpha","ghost"]})", {{"servers/alpha.json", good}}, {"alpha"}},
      {"trailing comma", R"({"servers":["alpha","beta"]})",
       {{"servers/alpha.json", good}, {"servers/beta.json", definition("beta") + ","}}, {"alpha"}},
      {"trailing white space", R"({"servers":["beta"]})", {{"servers/beta.json", definition("beta") + " \r\n\t"}},
       {"beta"}},
      {"file with byte-order mark", R"({"servers":["alpha","beta"]})",
       {{"servers/alpha.json", good}, {"servers/beta.json", "\xEF\xBB\xBF" + definition("beta")}}, {"alpha"}},
      {"file not UTF-8", R"({"servers":["alpha","beta"]})",
       {{"servers/alpha.json", good}, {"servers/beta.json", definition("b\xFF")}}, {"alpha"}},
      {"invalid definition", R"({"servers":["alpha","beta"]})",
       {{"servers/alpha.json", good}, {"servers/beta.json", R"({"id":"beta"})"}}, {"alpha"}},
      {"listed folder", R"({"servers":["alpha","beta"]})",
       {{"servers/alpha.json", good}, {"servers/beta.json/x", "x"}}, {"alpha"}},
      {"listed twice", R"({"servers":["alpha","alpha"]})", {{"servers/alpha.json", good}}, {"alpha"}},
      {"names leaving the folder", R"({"servers":["alpha","../outside","sub/inner","sub\\inner","..","."]})",
       {{"servers/alpha.json", good}, {"outside.json", definition("outside")},
        {"servers/sub/inner.json", definition("inner")}, {"servers/sub\\inner.json", definition("inner")},
        {"servers/....json", definition("dots")}, {"servers/...json", definition("dot")}},
       {"alpha"}},
      {"names are not case-folded", R"({"servers":["Alpha"]})", {{"servers/alpha.json", good}}, {}},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder; otherwise a definition written for one case could satisfy a
    // name that the next expects to be absent.
    TempDir dir;
    write_file(dir / "servers/manifest.json", c.manifest);
    for (const auto& [path, text] : c.files) write_file(dir / path, text);
    auto map = read_server_catalogue(dir.path());
    ASSERT_TRUE(map.has_value()) << c.label << ": " << map.error();
    EXPECT_EQ(keys_of(*map), c.expected) << c.label;
  }
}

// Unlike a bad definition, a bad manifest fails the whole load. The errors fall into three groups:
// the file can't be read as UTF-8 text, the JSON reader rejects it, or "servers" is not an array,
// which includes a top level that is no object.
TEST(ServerCatalogue, ManifestErrors) {
  struct ErrorCase {
    std::string label;
    std::optional<std::string> manifest;  // none: no manifest file
    std::string error_start;               // empty: any JSON reader error
  };
  // The explicit length 16 in the NUL case keeps the 14 characters of valid JSON, the NUL and the
  // "x" after it. Without it the string would end at the NUL and the manifest would be valid.
  const ErrorCase cases[] = {
      {"missing", std::nullopt, "reading manifest at "},
      {"byte-order mark", "\xEF\xBB\xBF{\"servers\":[]}", ""},
      {"not JSON", R"({"servers":[)", ""},
      {"trailing text", R"({"servers":[]} x)", ""},
      {"empty", "", ""},
      {"text after a NUL byte", std::string("{\"servers\":[]}\0x", 16), ""},
      {"not UTF-8", "{\"servers\":[\"\xC3\"]}", "reading manifest at "},
      {"servers missing", R"({"server":[]})", "manifest.servers is not an array"},
      {"servers an object", R"({"servers":{"a":1}})", "manifest.servers is not an array"},
      {"servers null", R"({"servers":null})", "manifest.servers is not an array"},
      {"top level an array", R"([["alpha"]])", "manifest.servers is not an array"},
      {"top level a string", R"("servers")", "manifest.servers is not an array"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir / "servers");
    if (c.manifest) write_file(dir / "servers/manifest.json", *c.manifest);
    // A good definition is present in every case, so the error can only come from the manifest.
    write_file(dir / "servers/alpha.json", definition("alpha"));
    auto map = read_server_catalogue(dir.path());
    ASSERT_FALSE(map.has_value()) << c.label;
    if (!c.error_start.empty()) {
      EXPECT_THAT(map.error(), StartsWith(c.error_start)) << c.label;
    } else {
      // The JSON reader's wording is not fixed here; the test only requires that the error is
      // neither a read error nor a complaint about the shape of "servers".
      EXPECT_THAT(map.error(), ::testing::Not(StartsWith("reading manifest"))) << c.label;
      EXPECT_THAT(map.error(), ::testing::Not(StartsWith("manifest.servers"))) << c.label;
    }
  }
}

TEST(ServerCatalogue, ReadErrorNamesThePathAndTheOsError) {
  TempDir dir;
  auto map = read_server_catalogue(dir.path());
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error(), "reading manifest at " + (dir / "servers/manifest.json").string() +
                             ": No such file or directory (os error 2)");
  // A folder in the manifest's place exists but can't be read as a file, which Linux reports as
  // EISDIR, number 21, instead of ENOENT, number 2.
  std::filesystem::create_directories(dir / "servers/manifest.json");
  map = read_server_catalogue(dir.path());
  ASSERT_FALSE(map.has_value());
  EXPECT_THAT(map.error(), HasSubstr("(os error 21)"));
}

// Callers look a server up by the name in the manifest. A file listed as "alpha" with the id
// "beta" still loads, is found under "alpha" and keeps "beta" as its id, so the loader does not
// enforce that they agree.
TEST(ServerCatalogue, KeyIsTheListedNameNotTheId) {
  TempDir dir;
  write_file(dir / "servers/manifest.json", R"({"servers":["alpha"]})");
  write_file(dir / "servers/alpha.json", definition("beta"));
  auto map = read_server_catalogue(dir.path());
  ASSERT_TRUE(map.has_value()) << map.error();
  ASSERT_EQ(keys_of(*map), std::set<std::string>{"alpha"});
  EXPECT_EQ(map->at("alpha").id, "beta");
}

TEST(ServerRegistryDeathTest, AccessorsPanicBeforeLoading) {
  // The threadsafe style starts the test binary again for each death statement and runs only this
  // test there, so a registry installed by another test in the parent is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(registry_list(), "registry not initialized");
  EXPECT_DEATH(registry_get("alpha"), "registry not initialized");
  EXPECT_DEATH(registry_set_install_path("alpha", "/x"), "registry not initialized");
}

// Before loading, registry_write returns false instead of ending the process. The manifest is
// emptied between the two loads, so the list size of 1 shows that the refused second load left the
// first content alone. The folder is removed by hand because std::_Exit runs no destructors, and
// the result reaches the parent through the exit code and the text on stderr.
TEST(ServerRegistryDeathTest, LoadsOnceAndWritesNeedTheRegistry) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each statement runs in a fresh process, where the registry starts empty.
  EXPECT_EXIT(
      {
        TempDir dir;
        write_file(dir / "servers/manifest.json", R"({"servers":["alpha"]})");
        write_file(dir / "servers/alpha.json", definition("alpha"));
        const bool write_before = registry_write([](RegistryMap&) {});
        auto first = load_server_registry(dir.path());
        write_file(dir / "servers/manifest.json", R"({"servers":[]})");
        auto second = load_server_registry(dir.path());
        const bool ok = !write_before && first.has_value() && !second.has_value() &&
                        second.error() == "registry already initialized" && registry_list().size() == 1 &&
                        registry_get("alpha").has_value();
        std::fprintf(stderr, ok ? "registry-ok\n" : "registry-wrong\n");
        std::error_code ec;
        std::filesystem::remove_all(dir.path(), ec);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "registry-ok");
}

TEST(ServerRegistry, CopiesNeverSeeLaterChanges) {
  RegistryMap map;
  map.emplace("alpha", *deserialize_server_config(definition("alpha", "/srv/alpha")));
  map.emplace("beta", *deserialize_server_config(definition("beta", "/srv/beta")));
  testing::install_registry(std::move(map));

  // Both copies are taken before the change, so they must go on showing the old path afterwards.
  auto before = registry_get("alpha");
  auto listed = registry_list();
  ASSERT_TRUE(before.has_value());
  registry_set_install_path("alpha", "/srv/elsewhere");
  // Neither "gamma" nor "ALPHA" is a key, so these calls must do nothing: no entry is created, and
  // "alpha" keeps the path set just above.
  registry_set_install_path("gamma", "/srv/nowhere");
  registry_set_install_path("ALPHA", "/srv/nowhere");

  EXPECT_EQ(before->install_path.linux, "/srv/alpha");
  for (const auto& config : listed) EXPECT_NE(config.install_path.linux, "/srv/elsewhere");
  auto after = registry_get("alpha");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->install_path.linux, "/srv/elsewhere");
  // Only the path of the current platform, here Linux, is replaced; the Windows path stays as
  // defined.
  EXPECT_EQ(after->install_path.windows, "C:\\Game");
  EXPECT_EQ(registry_get("beta")->install_path.linux, "/srv/beta");
  EXPECT_FALSE(registry_get("gamma").has_value());
  EXPECT_FALSE(registry_get("Alpha").has_value());
  EXPECT_FALSE(registry_get("alph").has_value());

  // Isolation holds in the other direction too: editing a returned copy does not reach the
  // registry.
  after->remote.host = "changed";
  EXPECT_EQ(registry_get("alpha")->remote.host, "");
}

TEST(ServerRegistry, ListReturnsTheSameSetEveryCall) {
  RegistryMap map;
  for (const char* id : {"a", "b", "c", "d"}) map.emplace(id, *deserialize_server_config(definition(id)));
  testing::install_registry(std::move(map));
  auto ids = [] {
    // A multiset ignores the order of the list but still shows an id that is returned twice.
    std::multiset<std::string> out;
    for (const auto& config : registry_list()) out.insert(config.id);
    return out;
  };
  const auto first = ids();
  EXPECT_EQ(first, (std::multiset<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(ids(), first);
  // Installing an empty map replaces the four entries and still counts as loaded, so listing gives
  // an empty result instead of ending the process.
  testing::install_registry({});
  EXPECT_TRUE(registry_list().empty());
}

// The catalogue shipped with the program: every definition loads, under its own id.
TEST(ShippedCatalogue, EveryFileLoads) {
  const std::filesystem::path resources = std::filesystem::path(QUILM_SOURCE_DIR) / "resources";
  auto map = read_server_catalogue(resources);
  ASSERT_TRUE(map.has_value()) << map.error();

  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(resources / "servers")) {
    const auto name = entry.path().filename().string();
    if (name == "manifest.json") continue;
    ASSERT_EQ(entry.path().extension(), ".json") << name;
    files.insert(entry.path().stem().string());
    // The catalogue loader drops bad definitions without failing, so each file is also parsed
    // directly here to get its name and the reason into the test output.
    auto config = deserialize_server_config(quilm::testing::read_file(entry.path()));
    EXPECT_TRUE(config.has_value()) << name << ": " << (config ? "" : config.error());
  }
  // Equality works both ways: it fails for a file the manifest does not list as well as for one
  // that is listed but was left out.
  EXPECT_EQ(keys_of(*map), files);
  // Adding or removing a shipped definition means changing this count, and the set of engines
  // below if the engine is new or gone.
  EXPECT_EQ(files.size(), 11u);

  std::set<std::string> engines;
  std::set<LaunchType> launch_types;
  for (const auto& [key, config] : *map) {
    // The loader accepts a key that differs from the id, so agreement for the shipped files is
    // checked here.
    EXPECT_EQ(key, config.id);
    engines.insert(config.engine);
    launch_types.insert(config.launch.type);
    EXPECT_TRUE(config.install_path.linux.has_value()) << key;
    if (config.launch.type == LaunchType::remote_ssh) {
      // check_ssh_arg accepts an empty value, so an empty host has to be ruled out separately.
      EXPECT_FALSE(config.remote.host.empty()) << key;
      for (auto [value, name] : {std::pair<std::string_view, std::string_view>{config.launch.workdir, "workdir"},
                                 {config.launch.command, "command"},
                                 {config.remote.host, "host"},
                                 {config.remote.ssh_user, "sshUser"}}) {
        auto checked = check_ssh_arg(value, name);
        EXPECT_TRUE(checked.has_value()) << key << ": " << checked.error();
      }
    }
    // For steamcmd updates the app id is optional to the parser, so its presence is checked here.
    if (config.update.type == UpdateType::steamcmd) {
      EXPECT_TRUE(config.update.app_id.has_value()) << key;
    }
  }
  // With eleven files and eleven different engines, each shipped definition has an engine of its
  // own.
  EXPECT_EQ(engines, (std::set<std::string>{"minecraft", "fivem", "gmod", "rust", "ark", "vrising", "palworld",
                                            "valheim", "7dtd", "sons-of-the-forest", "forest"}));
  EXPECT_TRUE(launch_types.contains(LaunchType::remote_ssh));
  EXPECT_TRUE(launch_types.contains(LaunchType::steam_cmd_managed));
  const auto& minecraft = map->at("minecraft");
  EXPECT_TRUE(minecraft.modpack.has_value());
  EXPECT_TRUE(std::any_of(minecraft.mods.begin(), minecraft.mods.end(),
                          [](const ModEntry& m) { return m.source == "modrinth" && m.enabled; }));
}

}  // namespace
}  // namespace quilm::server
