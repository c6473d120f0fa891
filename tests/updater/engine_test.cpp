/*
 * Runs apply_update for several updater types against scripted web sources and a fake steamcmd,
 * then checks the error text, the install folder and what is left in the temp folder. The
 * fixture's server() gives a config complete enough to run, and a test removes fields or swaps
 * scripted replies before apply() blocks on the result. UpdateSources answers for the remote hosts
 * and records the requests, which take_seen() hands back. TMPDIR points at a separate folder, so
 * temp_files() shows just what a run left there. A failure also carries install_changed, which
 * several tests check beside the text.
 */
#include "updater/engine.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "core/events.h"
#include "server/launch_fixtures.h"
#include "support/archive_maker.h"
#include "support/event_log.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "updater/update_sources.h"

namespace quilm::updater {
namespace {

namespace fs = std::filesystem;
using quilm::testing::block_on;
using server::ServerConfig;
using server::UpdateType;

// Gives success a text of its own, so one comparison covers both outcomes and a table can list
// "(success)" beside the error messages.
std::string error_of(const std::expected<Installed, UpdateFailure>& done) { return done ? "(success)" : done.error().text; }

// Builds a release reply from name and URL pairs, with a comma before each entry but the first.
// The strings go in unescaped, so a caller must write JSON escapes itself: the C++ literal
// "C:\\\\" puts two backslashes in the JSON, which a parser reads as one.
std::string release_of(const std::vector<std::pair<std::string, std::string>>& assets) {
  std::string json = R"({"tag_name":"v2","assets":[)";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    json += fmt::format(R"({}{{"name":"{}","browser_download_url":"{}"}})", i ? "," : "", assets[i].first,
                        assets[i].second);
  }
  return json + "]}";
}

// The argument is pasted in as raw JSON, so it must be a complete value, brackets included: "[]"
// gives a version with an empty file list.
std::string modrinth_version(const std::string& files) { return R"([{"version_number":"2.0","files":)" + files + "}]"; }

// The digest is computed from the body passed in. An install succeeds only if the same body is
// also registered under this name in the sources.
std::string modrinth_file(const std::string& name, const std::string& body, bool primary) {
  return fmt::format(R"({{"url":"{}/files/{}","filename":"{}","primary":{},"hashes":{{"sha512":"{}"}}}})",
                     kModrinthCdn, name, name, primary ? "true" : "false", base::sha512_hex(body));
}

class EngineTest : public ::testing::Test {
 protected:
  std::expected<Installed, UpdateFailure> apply(ServerConfig config) { return block_on(apply_update(std::move(config))); }

  // Fills in the fields of several updater types at once, so a test changes just the one it is
  // about. The install path is named here but the folder is not created, which lets tests use its
  // absence as proof that nothing was installed.
  ServerConfig server(UpdateType type) {
    auto config = server_of(type);
    config.install_path.current() = install.string();
    config.update.check_url = std::string(kGitHubApi) + "/repos/o/r/releases/latest";
    config.update.pack_id = "fabric-pack";
    config.update.app_id = "740";
    return config;
  }

  // An empty list after a run shows that the download was cleaned up, whether the run succeeded or
  // failed.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temps.path())) names.push_back(entry.path().filename());
    return names;
  }

  testing::TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  fs::path install = dir / "install";
  testing::TempDir temps;
  // Needs temps to exist already. It must be in place before a test calls apply(), since temp
  // paths are taken from TMPDIR.
  testing::ScopedEnv tmpdir{"TMPDIR", temps.path().string()};
  UpdateSources sources;
};

TEST_F(EngineTest, RefusalsBeforeAnyRequest) {
  const struct {
    const char* name;
    UpdateType type;
    std::function<void(ServerConfig&)> change;
    std::string message;
  } cases[] = {
      {"custom, its fields set", UpdateType::custom, [](ServerConfig&) {},
       "Update type Custom has no automated apply — configure a concrete updater"},
      {"steamcmd: the app id first", UpdateType::steamcmd,
       [](ServerConfig& c) {
         // With both the app id and the path gone, the message must name the app id.
         c.update.app_id.reset();
         c.install_path.current().reset();
       },
       "No steamcmd appId for s1"},
      {"steamcmd: no path", UpdateType::steamcmd, [](ServerConfig& c) { c.install_path.current().reset(); },
       "No install path for s1"},
      {"steamcmd: an app id that is no number", UpdateType::steamcmd,
       [](ServerConfig& c) {
         // The path is missing here too, so the form of the app id is checked before the path is
         // looked at. The space is what makes "74 0" invalid.
         c.update.app_id = "74 0";
         c.install_path.current().reset();
       },
       "Invalid Steam app id: \"74 0\""},
      {"modrinth: the pack id first", UpdateType::modrinth,
       [](ServerConfig& c) {
         c.update.pack_id.reset();
         c.install_path.current().reset();
       },
       "No packId configured for s1"},
      {"modrinth: no path", UpdateType::modrinth, [](ServerConfig& c) { c.install_path.current().reset(); },
       "No install path for s1"},
      {"github: the check URL first", UpdateType::git_hub,
       [](ServerConfig& c) {
         c.update.check_url.reset();
         c.install_path.current().reset();
       },
       "GitHub update for s1 requires a checkUrl (GitHub releases API URL)"},
      {"github: upper-case scheme", UpdateType::git_hub,
       [](ServerConfig& c) { c.update.check_url = "HTTPS://api.github.com/repos/o/r/releases/latest"; },
       "GitHub checkUrl must be HTTPS"},
      {"github: plain http", UpdateType::git_hub,
       [](ServerConfig& c) { c.update.check_url = "http://api.github.com/repos/o/r/releases/latest"; },
       "GitHub checkUrl must be HTTPS"},
      {"github: no path", UpdateType::git_hub, [](ServerConfig& c) { c.install_path.current().reset(); },
       "No install path for s1"},
      {"fivem: no path", UpdateType::fivem_artifact, [](ServerConfig& c) { c.install_path.current().reset(); },
       "No install path for s1"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh config, so one case's removed fields don't leak into the next.
    auto config = server(c.type);
    c.change(config);
    const auto done = apply(config);
    EXPECT_EQ(error_of(done), c.message) << c.name;
    // Written so that an unexpected success does not read error() from a result that holds none;
    // the line above already reports that.
    EXPECT_FALSE(!done && done.error().install_changed) << c.name;
  }
  // No request was recorded, so the refusals came before any network traffic, and the folder was
  // not created either.
  EXPECT_TRUE(sources.take_seen().empty());
  EXPECT_FALSE(fs::exists(install));
}

// Feeds replies of the wrong shape and expects a specific refusal for each. The Modrinth file
// cases build on one another: a URL is added, then https, then a hash, then a filename, and each
// stops at the next check. That fixes the order of the checks as URL, scheme, hash, filename. The
// hash "00" is not compared in these cases, because they end at the filename.
TEST_F(EngineTest, ReplyShapes) {
  const std::string cdn = std::string(kModrinthCdn) + "/files/";
  const struct {
    const char* name;
    UpdateType type;
    // Names the scripted service whose reply is replaced; it has to match the updater type, or the
    // run would read another reply.
    std::string source;
    std::string reply;
    std::string message;
  } cases[] = {
      {"fivem: no recommended", UpdateType::fivem_artifact, "fivem", R"({"latest":"7300"})",
       "Could not get FiveM recommended version"},
      {"fivem: a number", UpdateType::fivem_artifact, "fivem", R"({"recommended":7290})",
       "Could not get FiveM recommended version"},
      {"fivem: not JSON", UpdateType::fivem_artifact, "fivem", "<html>", "error decoding response body"},
      {"github: no assets", UpdateType::git_hub, "github", R"({"assets":{}})", "GitHub release has no assets array"},
      {"github: empty", UpdateType::git_hub, "github", R"({"assets":[]})", "No matching asset in GitHub release"},
      {"github: no url", UpdateType::git_hub, "github", R"({"assets":[{"name":"a.zip"}]})",
       "GitHub asset missing browser_download_url"},
      {"github: http url", UpdateType::git_hub, "github", release_of({{"a.zip", "http://example.com/a.zip"}}),
       "GitHub asset URL is not HTTPS — refusing download"},
      {"github: no name", UpdateType::git_hub, "github",
       R"({"assets":[{"name":7,"browser_download_url":"https://objects.githubusercontent.com/files/a"}]})",
       "GitHub asset missing name"},
      {"github: name ..", UpdateType::git_hub, "github", release_of({{"..", cdn + "a"}}), "Invalid GitHub asset name"},
      {"github: name a root", UpdateType::git_hub, "github", release_of({{"C:\\\\", cdn + "a"}}),
       "Invalid GitHub asset name"},
      {"modrinth: no versions", UpdateType::modrinth, "modrinth", "[]", "No Modrinth versions for fabric-pack"},
      {"modrinth: an object", UpdateType::modrinth, "modrinth", "{}", "No Modrinth versions for fabric-pack"},
      {"modrinth: no files", UpdateType::modrinth, "modrinth", R"([{"files":{}}])",
       "Modrinth version has no files array"},
      {"modrinth: empty files", UpdateType::modrinth, "modrinth", modrinth_version("[]"),
       "Modrinth version has no downloadable file"},
      {"modrinth: no url", UpdateType::modrinth, "modrinth", modrinth_version(R"([{"filename":"a.jar"}])"),
       "Missing Modrinth download URL"},
      {"modrinth: http url", UpdateType::modrinth, "modrinth", modrinth_version(R"([{"url":"http://x/a.jar"}])"),
       "Modrinth download URL is not HTTPS — refusing download"},
      {"modrinth: no hash", UpdateType::modrinth, "modrinth",
       modrinth_version(R"([{"url":"https://cdn.modrinth.com/files/a.jar","hashes":{}}])"),
       "Modrinth file has no sha512 hash — refusing download"},
      {"modrinth: no filename", UpdateType::modrinth, "modrinth",
       modrinth_version(R"([{"url":"https://cdn.modrinth.com/files/a.jar","hashes":{"sha512":"00"}}])"),
       "Missing Modrinth filename"},
      {"modrinth: filename ending in ..", UpdateType::modrinth, "modrinth",
       modrinth_version(R"([{"url":"https://cdn.modrinth.com/files/a.jar","hashes":{"sha512":"00"},"filename":"a/.."}])"),
       "Invalid Modrinth filename"},
  };
  for (const auto& c : cases) {
    sources.set_reply(c.source, c.reply);
    EXPECT_EQ(error_of(apply(server(c.type))), c.message) << c.name;
  }
  // Checked once after the loop: a single case that wrote something would leave the folder behind.
  EXPECT_FALSE(fs::exists(install));
  EXPECT_TRUE(temp_files().empty());
}

// Names from a release are untrusted input that may use either separator, so only the last
// component is kept: "../../evil.jar" gives "evil.jar" and "a\b\c.jar" gives "c.jar". Drive and
// share prefixes count as roots and not as names, so "C:x.jar" gives "x.jar" while a bare "C:"
// gives nothing.
TEST_F(EngineTest, AssetFileNames) {
  const struct {
    std::string name;
    // No value means the name is refused. A final ".." is not resolved against what precedes it,
    // so "a/.." is refused and does not become "a". The name with a NUL is built with an explicit
    // length, because the literal would otherwise end at the NUL.
    std::optional<std::string> file;
  } cases[] = {
      {"server.zip", "server.zip"},        {"../../evil.jar", "evil.jar"},   {"a\\b\\c.jar", "c.jar"},
      {"./x/./", "x"},                     {"C:x.jar", "x.jar"},             {"C:\\dir\\x.jar", "x.jar"},
      {"\\\\srv\\share\\x.jar", "x.jar"},  {"\\\\?\\C:\\x.jar", "x.jar"},    {"", std::nullopt},
      {"/", std::nullopt},                 {"..", std::nullopt},             {"a/..", std::nullopt},
      {"C:", std::nullopt},                {"\\\\srv\\share", std::nullopt}, {"\\\\?\\C:\\", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_of(c.name), c.file) << c.name;
}

TEST_F(EngineTest, GitHubChoosesTheAssetAndPlacesItAsOneFile) {
  const std::string assets = kGitHubAssets;
  // Two assets share the linux body but differ in name, so the name of the installed file shows
  // which one was chosen.
  sources.set_reply("github", release_of({{"server-linux.zip", assets + "/files/linux"},
                                          {"server-windows.zip", assets + "/files/windows"},
                                          {"../../climbing.jar", assets + "/files/linux"}}));
  sources.set_file("linux", {.body = "linux build"});
  sources.set_file("windows", {.body = "windows build"});

  auto config = server(UpdateType::git_hub);
  // The channel is looked for in the asset names; "windows" must pick the second entry, so taking
  // the first one regardless would fail here.
  config.update.channel = "windows";
  ASSERT_EQ(error_of(apply(config)), "(success)");
  EXPECT_EQ(testing::read_file(install / "server-windows.zip"), "windows build");
  const auto seen = sources.take_seen();
  // Must stop the test on a mismatch, since the lines below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/repos/o/r/releases/latest");
  EXPECT_EQ(seen[0].accept, "application/vnd.github+json");
  EXPECT_EQ(seen[0].user_agent, kUpdaterUserAgent);
  EXPECT_EQ(seen[1].target, "/files/windows");
  EXPECT_EQ(seen[1].user_agent, kUpdaterUserAgent);
  // The GitHub media type belongs to the API request alone; the asset request must not carry it.
  EXPECT_NE(seen[1].accept, "application/vnd.github+json");

  // Matching is case-sensitive, and a channel that matches nothing is an error with no fallback to
  // another asset.
  config.update.channel = "Windows";
  EXPECT_EQ(error_of(apply(config)), "No matching asset in GitHub release");
  // With no channel set, the pick is the linux asset, which is listed first.
  config.update.channel.reset();
  ASSERT_EQ(error_of(apply(config)), "(success)");
  EXPECT_EQ(testing::read_file(install / "server-linux.zip"), "linux build");
  // The channel matches the full name "../../climbing.jar", yet the file is placed under its last
  // component, inside the install folder.
  config.update.channel = "climbing";
  ASSERT_EQ(error_of(apply(config)), "(success)");
  EXPECT_EQ(testing::read_file(install / "climbing.jar"), "linux build");
  EXPECT_FALSE(fs::exists(dir / "climbing.jar"));

  // An existing file is replaced and keeps its mode.
  fs::permissions(install / "server-linux.zip", fs::perms(0750));
  sources.set_file("linux", {.body = "linux build 2"});
  config.update.channel = "linux";
  ASSERT_EQ(error_of(apply(config)), "(success)");
  EXPECT_EQ(testing::read_file(install / "server-linux.zip"), "linux build 2");
  struct stat st {};
  ASSERT_EQ(::stat((install / "server-linux.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(EngineTest, GitHubDownloadsThatFailLeaveTheInstallAlone) {
  // A server without TLS, used as the target of a redirect that leaves HTTPS. Its handler is
  // registered before it starts.
  auto plain = testing::HttpsServer::plain_http();
  (*plain)->Get("/files/a", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  plain->start();
  const std::string assets = kGitHubAssets;
  // The expected error quotes the address first asked for, not the plain http one it was
  // redirected to.
  sources.set_file("to-http", {.redirect = plain->url("/files/a")});
  sources.set_file("to-https", {.redirect = assets + "/files/real"});
  sources.set_file("real", {.body = "the asset"});
  // The body is a complete page, so only the status check keeps it from being installed as
  // server.zip.
  sources.set_file("error", {.body = "<html>Internal error</html>", .status = 500});
  sources.set_file("announced-over", {.body = "x", .announced = 500'000'001});
  // A length equal to the cap is allowed, so this download starts; it then fails because the body
  // ends long before the announced 500,000,000 bytes.
  sources.set_file("announced-cap", {.body = "only a little", .announced = 500'000'000});

  fs::create_directories(install);
  testing::write_file(install / "server.zip", "installed");
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {"missing", "GitHub asset download failed: HTTP status client error (404 Not Found) for url (" + assets +
                      "/files/missing)"},
      {"error", "GitHub asset download failed: HTTP status server error (500 Internal Server Error) for url (" +
                    assets + "/files/error)"},
      {"to-http", "GitHub asset download failed: error following redirect for url (" + assets + "/files/to-http)"},
      {"announced-over", "GitHub asset too large (500000001 bytes) — refusing download"},
      {"announced-cap", "Download stream error: request or response body error"},
      {"to-https", "(success)"},
  };
  // The successful case has to stay last: it replaces server.zip, and a failing case after it
  // would no longer find "installed" there.
  for (const auto& c : cases) {
    // The asset name stays the same while the URL changes, so each case aims at the file that is
    // already installed.
    sources.set_reply("github", release_of({{"server.zip", assets + "/files/" + c.file}}));
    EXPECT_EQ(error_of(apply(server(UpdateType::git_hub))), c.message) << c.file;
    EXPECT_TRUE(temp_files().empty()) << c.file;
    if (c.message != "(success)") {
      EXPECT_EQ(testing::read_file(install / "server.zip"), "installed") << c.file;
    }
  }
  EXPECT_EQ(testing::read_file(install / "server.zip"), "the asset");
}

// The same boundary for the other two downloading updaters: 500,000,001 is refused from the header
// with a message of its own, and 500,000,000 is let through and fails later, when the short body
// ends.
TEST_F(EngineTest, AnnouncedLengthsOverTheCapAreRefusedBeforeAnyByte) {
  sources.set_file("announced-over", {.body = "x", .announced = 500'000'001});
  sources.set_file("announced-cap", {.body = "only a little", .announced = 500'000'000});
  const struct {
    UpdateType type;
    std::string file;
    std::string message;
  } cases[] = {
      {UpdateType::modrinth, "announced-over", "Modrinth file too large (500000001 bytes) — refusing download"},
      {UpdateType::modrinth, "announced-cap", "Download stream error: request or response body error"},
      {UpdateType::fivem_artifact, "announced-over", "FiveM artifact too large (500000001 bytes) — refusing download"},
      {UpdateType::fivem_artifact, "announced-cap", "Download stream error: request or response body error"},
  };
  for (const auto& c : cases) {
    // Each round sets both replies, and the updater type decides which one is read. The hash "00"
    // plays no part, since neither file arrives whole.
    sources.set_reply("modrinth", modrinth_version(R"([{"url":"https://cdn.modrinth.com/files/)" + c.file +
                                                   R"(","filename":"big.jar","hashes":{"sha512":"00"}}])"));
    sources.set_reply("fivem", R"({"recommended":"7290"})");
    // The artifact address is built from the recommended version, so the name cannot vary by case
    // as it does for Modrinth; the announced length is switched instead.
    sources.set_file("fx-7290", {.body = "x", .announced = c.file == "announced-over" ? 500'000'001u : 500'000'000u});
    EXPECT_EQ(error_of(apply(server(c.type))), c.message) << c.file;
    EXPECT_TRUE(temp_files().empty());
  }
  // Holds for the cases that began a transfer too: a body that breaks off does not get as far as
  // creating the folder.
  EXPECT_FALSE(fs::exists(install));
}

TEST_F(EngineTest, ModrinthChoosesThePrimaryFileAndChecksItsDigest) {
  sources.set_file("first.jar", {.body = "first"});
  sources.set_file("second.jar", {.body = "second"});
  // The primary file is placed second, so code that took the first entry would install first.jar
  // and fail below.
  sources.set_reply("modrinth", modrinth_version("[" + modrinth_file("first.jar", "first", false) + "," +
                                                 modrinth_file("second.jar", "second", true) + "]"));
  ASSERT_EQ(error_of(apply(server(UpdateType::modrinth))), "(success)");
  EXPECT_EQ(testing::read_file(install / "second.jar"), "second");
  EXPECT_FALSE(fs::exists(install / "first.jar"));
  auto seen = sources.take_seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v2/project/fabric-pack/version?limit=1");
  EXPECT_EQ(seen[0].user_agent, kUpdaterUserAgent);
  EXPECT_EQ(seen[1].target, "/files/second.jar");

  // With no file marked primary, the first one in the list is used and is not treated as an error.
  sources.set_reply("modrinth", modrinth_version("[" + modrinth_file("first.jar", "first", false) + "]"));
  ASSERT_EQ(error_of(apply(server(UpdateType::modrinth))), "(success)");
  EXPECT_EQ(testing::read_file(install / "first.jar"), "first");

  // The digest is compared byte for byte: upper-case hexadecimal never matches.
  std::string upper = modrinth_file("third.jar", "third", true);
  // The digest in the reply is found by its lower-case text and replaced with the upper-case form
  // of the same length. The value is the right one for the body, so letter case is the sole reason
  // for the mismatch.
  const std::string hex = base::sha512_hex("third");
  std::string shouted = hex;
  for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper.replace(upper.find(hex), hex.size(), shouted);
  sources.set_file("third.jar", {.body = "third"});
  sources.set_reply("modrinth", modrinth_version("[" + upper + "]"));
  EXPECT_EQ(error_of(apply(server(UpdateType::modrinth))),
            "SHA-512 mismatch for Modrinth pack fabric-pack — refusing to install");
  EXPECT_FALSE(fs::exists(install / "third.jar"));

  auto unreachable = server(UpdateType::modrinth);
  // Nothing listens on this port, so the connection itself fails. The address must still be https,
  // or the scheme check would refuse it before any connection was tried.
  const std::string url = fmt::format("https://127.0.0.1:{}/files/x.jar", testing::closed_port());
  sources.set_reply("modrinth", modrinth_version(fmt::format(
                                    R"([{{"url":"{}","filename":"x.jar","hashes":{{"sha512":"00"}}}}])", url)));
  EXPECT_EQ(error_of(apply(unreachable)), "Modrinth download failed: error sending request for url (" + url + ")");
}

// Makes a write fail halfway through a real run by limiting file size, and expects the old file to
// survive whole.
TEST_F(EngineTest, AFailedWriteKeepsTheInstalledFile) {
  fs::create_directories(install);
  testing::write_file(install / "mod.jar", "working version");
  // 64 KiB against a limit of 4,096 bytes, so the write is sure to hit the limit.
  const std::string body(64 << 10, 'm');
  sources.set_file("mod.jar", {.body = body});
  sources.set_reply("modrinth", modrinth_version("[" + modrinth_file("mod.jar", body, true) + "]"));
  // By default this signal ends the process. Once it is ignored, the write returns EFBIG, which is
  // the error 27 expected below.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Only the soft limit is lowered. The hard limit stays, so the old value can be put back without
  // extra privilege.
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit applies to the whole process, so it is lifted right after this call and before the
  // checks, which may write output themselves.
  auto done = apply(server(UpdateType::modrinth));
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(error_of(done), "File too large (os error 27)");
  EXPECT_EQ(testing::read_file(install / "mod.jar"), "working version");
  // One entry means that mod.jar is alone and no partial file was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 1);
}

TEST_F(EngineTest, FiveMUnpacksTheRecommendedArtifact) {
  using testing::tar_file;
  // Both versions are given and only the artifact for "recommended" is registered, so choosing
  // "latest" could not succeed.
  sources.set_reply("fivem", R"({"recommended":"7290-abc","latest":"7300"})");
  sources.set_file("fx-7290-abc",
                   {.body = testing::xz(testing::make_tar({tar_file("run.sh", "#!/bin/sh\n", 0755),
                                                           tar_file("alpine/opt/cfx-server/FXServer", "elf")}))});
  ASSERT_EQ(error_of(apply(server(UpdateType::fivem_artifact))), "(success)");
  EXPECT_EQ(testing::read_file(install / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(testing::read_file(install / "alpine/opt/cfx-server/FXServer"), "elf");
  auto seen = sources.take_seen();
  ASSERT_EQ(seen.size(), 2u);
  // Unlike the GitHub and Modrinth requests, both FiveM requests are expected to carry no
  // User-Agent.
  EXPECT_EQ(seen[0].user_agent, "(none)");
  EXPECT_EQ(seen[1].target, "/artifacts/fivem/build_proot_linux/master/7290-abc-master/fx.tar.xz");
  EXPECT_EQ(seen[1].user_agent, "(none)");
  EXPECT_TRUE(temp_files().empty());

  // Entries before the failing one stay; the archive is gone either way.
  fs::remove_all(install);
  // The order of the entries matters: a.txt is unpacked before "../b.txt" is refused, which is how
  // a failed run comes to have changed the folder.
  sources.set_file("fx-7290-abc", {.body = testing::xz(testing::make_tar({tar_file("a.txt", "a"), tar_file("../b.txt", "b")}))});
  const auto refused = apply(server(UpdateType::fivem_artifact));
  EXPECT_EQ(error_of(refused), "Path traversal detected in tar entry: ../b.txt");
  // The caller has to learn that the folder is no longer as it was, although the update failed.
  EXPECT_TRUE(refused.error().install_changed);
  EXPECT_EQ(testing::read_file(install / "a.txt"), "a");
  // This is where "../b.txt" would land, one level above the install folder.
  EXPECT_FALSE(fs::exists(dir / "b.txt"));
  EXPECT_TRUE(temp_files().empty());

  // No file is registered for this version, so the artifact request gets a 404.
  sources.set_reply("fivem", R"({"recommended":"0000"})");
  const auto missing = apply(server(UpdateType::fivem_artifact));
  EXPECT_EQ(error_of(missing),
            "Download failed: HTTP status client error (404 Not Found) for url (" + UpdateEndpoints{}.fivem_artifacts +
                "/artifacts/fivem/build_proot_linux/master/0000-master/fx.tar.xz)");
  // The failure came before unpacking, so the flag stays false even though a.txt from the run
  // before is still in the folder.
  EXPECT_FALSE(missing.error().install_changed);
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(EngineTest, SteamCmdRunsAgainstTheInstallFolder) {
  testing::TempDir bin;
  // Puts the folder with the fake program first in the search path, ahead of a steamcmd the
  // machine may have.
  testing::PathPrefix path(bin.path());
  const fs::path args = bin / "args";
  // Writes a fake steamcmd that records its arguments, one per line, and then runs the given tail.
  // It appends to the record, so the arguments of a single run can be read only before the next
  // run starts.
  const auto fake = [&](const std::string& tail) {
    testing::write_script(bin / "steamcmd",
                          "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + args.string() + "'; done\n" + tail);
  };
  // The escapes are doubled so that the shell's printf expands them. The last byte, 0xFF, is not
  // valid UTF-8 and must come back as U+FFFD, the bytes EF BF BD.
  fake("printf 'ERROR! Failed to install app\\r\\n\\377' >&2\nexit 8\n");
  EXPECT_EQ(error_of(apply(server(UpdateType::steamcmd))),
            "SteamCMD update failed for s1: ERROR! Failed to install app\r\n\xEF\xBF\xBD");
  // Read after exactly one run. It also fixes the order, with the install folder given before the
  // login.
  EXPECT_EQ(testing::read_file(args), "+force_install_dir\n" + install.string() +
                                          "\n+login\nanonymous\n+app_update\n740\n+quit\n");
  // Once the program has run, a failure counts as having changed the folder, since what it did
  // there is unknown.
  EXPECT_TRUE(apply(server(UpdateType::steamcmd)).error().install_changed);
  // Text on standard error is no failure by itself; with exit code 0 the run succeeds.
  fake("echo 'Success! App fully installed.'\necho warning >&2\nexit 0\n");
  EXPECT_EQ(error_of(apply(server(UpdateType::steamcmd))), "(success)");

  // SteamCMD writes its own errors to standard output: with nothing on standard error, the last lines
  // of standard output are quoted.
  fake("for i in 1 2 3 4 5 6; do echo \"Update state (0x61) downloading, progress: $i\"; done\n"
       "printf 'ERROR! Failed to install app \\047740\\047 (No subscription)\\r\\n\\n\\n'\nexit 8\n");
  // Of the seven non-blank lines the last five are quoted, from progress 3 on. The trailing blank
  // lines and the carriage return are dropped first, or they would use up places. \047 is a single
  // quote, written in octal because the printf text is itself in single quotes.
  EXPECT_EQ(error_of(apply(server(UpdateType::steamcmd))),
            "SteamCMD update failed for s1: Update state (0x61) downloading, progress: 3\n"
            "Update state (0x61) downloading, progress: 4\nUpdate state (0x61) downloading, progress: 5\n"
            "Update state (0x61) downloading, progress: 6\nERROR! Failed to install app '740' (No subscription)");

  // A program that cannot start gives the operating system's text.
  fs::remove(bin / "steamcmd");
  testing::ScopedEnv home("HOME", dir.path().string());
  // PATH now holds just the folder the script was removed from, so a real steamcmd elsewhere on
  // the search path cannot start.
  testing::ScopedEnv only_bin("PATH", bin.path().string());
  const auto not_started = apply(server(UpdateType::steamcmd));
  EXPECT_EQ(error_of(not_started), "No such file or directory (os error 2)");
  // Nothing was started, so in contrast to the failed runs above the folder counts as unchanged.
  EXPECT_FALSE(not_started.error().install_changed);
}

// Proves that lines are delivered during the run and not collected until the end. The fake program
// and the event sink take turns: the program prints, then waits until the sink has written the new
// count to a file. If lines arrived only at exit, the first wait would give up after 400 tries of
// 0.05 s, the program would leave with code 9, and the comparisons would fail.
TEST_F(EngineTest, SteamCmdLinesReachThePageWhileItRuns) {
  testing::TempDir bin;
  testing::PathPrefix path(bin.path());
  const fs::path seen = bin / "seen";
  // How many lines have arrived, for the fake program to wait on: a line counted there arrived while the
  // program still ran.
  auto sink = std::make_shared<testing::EventLog>(kServerJobOutputEvent, [seen](std::size_t count) {
    // The count is written beside the file and then renamed over it, so the polling script sees
    // either the old number or the new one, not a half-written file.
    const fs::path next = seen.string() + ".next";
    testing::write_file(next, std::to_string(count));
    fs::rename(next, seen);
  });
  // The sink is shared by the whole process, so it is taken out again right after the run.
  core::set_event_sink(sink);
  // The leading space is part of the line and is expected unchanged in the event.
  const std::string progress1 = " Update state (0x61) downloading, progress: 10.00 (1 / 10)";
  const std::string progress2 = " Update state (0x61) downloading, progress: 55.00 (5 / 10)";
  // Longer than the 1,000 characters that an event line keeps, so it is cut in the event but
  // appears in full in the failure text.
  const std::string runaway(1200, 'L');
  // Each burst waits until the lines before it have arrived (at most 20 s).
  testing::write_script(bin / "steamcmd",
                        "wait_for() {\n"
                        "  i=0\n"
                        "  until [ \"$(cat '" + seen.string() + "' 2>/dev/null)\" = \"$1\" ]; do\n"
                        "    i=$((i+1)); if [ $i -gt 400 ]; then echo \"no line $1 while running\" >&2; exit 9; fi\n"
                        "    sleep 0.05\n"
                        "  done\n"
                        "}\n"
                        "printf 'Redirecting stderr to steamcmd/logs/stderr.txt\\n'\nwait_for 1\n"
                        "printf '%s\\r' '" + progress1 + "'\nwait_for 2\n"
                        "printf '%s\\r\\n\\n' '" + progress2 + "'\nwait_for 3\n"
                        "printf '%s\\n' '" + runaway + "'\n"
                        "printf 'ERROR! Failed to install app \\047740\\047 (Disk write failure)\\n'\nexit 8\n");
  // The failure text treats line ends differently from the events. A lone carriage return stays
  // inside the text, so the two progress lines count as one there, while the "\r\n" and the blank
  // line after it shrink to a single newline. That leaves four lines, few enough to be quoted
  // whole.
  const auto done = apply(server(UpdateType::steamcmd));
  core::set_event_sink(nullptr);

  std::vector<nlohmann::json> expected;
  // Five events are expected. A lone carriage return ends a line, "\r\n" ends it once, and the
  // blank line after the second progress text sends no event, which is why the script waits for 3
  // there and not 4.
  for (const std::string& line : {std::string("Redirecting stderr to steamcmd/logs/stderr.txt"), progress1, progress2,
                                 std::string(1000, 'L'), std::string("ERROR! Failed to install app '740' (Disk write failure)")}) {
    expected.push_back({{"serverId", "s1"}, {"line", line}});
  }
  EXPECT_EQ(sink->payloads(), expected);
  // The failure quotes the whole output, as collected.
  EXPECT_EQ(error_of(done), "SteamCMD update failed for s1: Redirecting stderr to steamcmd/logs/stderr.txt\n" + progress1 +
                                "\r" + progress2 + "\n" + runaway + "\nERROR! Failed to install app '740' (Disk write failure)");
}

}  // namespace
}  // namespace quilm::updater
