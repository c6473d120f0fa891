// The mod commands end to end: sessions, mod_state and audit rows in a real database, the registry,
// folders under a temp HOME, and loopback HTTPS fakes of the Modrinth API and its CDN.
#include "commands/mods.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "db/database.h"
#include "packs/mod_files.h"
#include "packs/modrinth_mods.h"
#include "platform/opener.h"
#include "server/registry.h"
#include "support/audit_rows.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_registry.h"
#include "support/test_db.h"

namespace quilm::commands {
namespace {

namespace fs = std::filesystem;
using quilm::testing::audit_rows;
using quilm::testing::AuditRow;
using quilm::testing::block_on;
using quilm::testing::HttpsServer;
using quilm::testing::read_file;
using quilm::testing::ScopedEnv;
using quilm::testing::write_file;
using Json = nlohmann::json;

// Puts text and error into one string with a prefix that tells them apart, so a single comparison
// checks both the outcome and its wording.
std::string shown(const core::CommandResult& result) {
  return result ? "json " + result->text : "error " + result.error();
}
// With error() below, builds the expected side of a comparison with shown(). The two prefixes must
// stay the same as the ones shown() writes.
std::string json(const std::string& text) { return "json " + text; }
std::string error(const std::string& text) { return "error " + text; }

// A Modrinth API at api.modrinth.test and its CDN at cdn.modrinth.test, both on one loopback server.
// Every request must carry the mod User-Agent.
class FakeModrinth {
 public:
  // The handlers run on the server's own threads while the test thread adds versions and files.
  // That is why the route handlers that read the maps take mutex_ and the counters are atomic.
  FakeModrinth() {
    auto& s = server_.server();
    // Runs ahead of the route handlers, so requests that end in a 404 or a redirect are counted as
    // well. Unhandled lets the request go on to its route. A wrong User-Agent is only counted
    // here, and TearDown turns the count into a test failure.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      ++requests_;
      if (req.get_header_value("User-Agent") != "QUILM-Launcher/0.1 (quilm-launcher)") ++wrong_agents_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get(R"(/v2/project/([^/]+)/version)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // Holds the client to asking for the newest version alone: any other limit gets a 400 with
      // no body, which no test expects.
      if (req.get_param_value("limit") != "1") {
        res.status = 400;
        return;
      }
      // A project without a stored body gets a 404 whose body is a JSON object. A download reports
      // that as "not an array", while the update check reports it as "HTTP 404", so both parts of
      // this answer matter to the tests.
      const auto found = versions_.find(req.matches[1].str());
      if (found == versions_.end()) {
        res.status = 404;
        res.set_content(R"({"error":"not_found"})", "application/json");
        return;
      }
      res.set_content(found->second, "application/json");
      // The body is kept when a status is set, so a test can serve well-formed JSON under a 500
      // and see which of the two the command goes by.
      if (const auto status = statuses_.find(req.matches[1].str()); status != statuses_.end()) res.status = status->second;
    });
    s.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      const auto found = files_.find(req.matches[1].str());
      if (found == files_.end()) {
        res.status = 404;
        res.set_content("missing", "text/plain");
        return;
      }
      res.set_content(found->second, "application/octet-stream");
    });
    s.Get(R"(/to/(.*))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.matches[1].str());
    });
    // Announces `n` bytes and sends a few before closing.
    s.Get(R"(/announce/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t length = std::stoull(req.matches[1].str());
      // The length goes out in the header before any body. The first call writes four bytes at
      // offset 0; the next call sees an offset above 0 and returns false, which makes httplib give
      // up the response, so the client meets a body shorter than announced.
      res.set_content_provider(length, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 return sink.write("abcd", 4);
                               });
    });
    // A chunked body of `n` bytes, no length announced.
    s.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t total = std::stoull(req.matches[1].str());
      // Called again until done() is signalled, with the offset grown by what was written. A total
      // of 1001 goes out as 300, 300, 300 and 101 bytes, so a reader with a limit of 1000 finds
      // out only at the last piece.
      res.set_chunked_content_provider("application/octet-stream", [total](size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
          sink.done();
          return true;
        }
        const std::string piece(std::min<std::size_t>(300, total - offset), 'c');
        return sink.write(piece.data(), piece.size());
      });
    });
    server_.start();
    server_.route("api.modrinth.test");
    server_.route("cdn.modrinth.test");
  }

  // The newest version of `project` lists one file.
  void version(const std::string& project, const Json& file, const std::string& number = "1.0") {
    // Json::array is spelled out because nlohmann turns a braced list of string-and-value pairs
    // into an object. The version entry relies on that rule, while the two lists of one element
    // around it have to stay arrays.
    set_versions(project, Json::array({{{"version_number", number}, {"files", Json::array({file})}}}).dump());
  }
  // Stores raw text without parsing it, so a test can serve a body that is not JSON at all. A
  // second call for the same project replaces the earlier body, which is how tests publish a newer
  // version.
  void set_versions(const std::string& project, std::string body) {
    std::lock_guard lock(mutex_);
    versions_[project] = std::move(body);
  }
  // The version list of `project` answers with this status (and its body).
  void set_status(const std::string& project, int status) {
    // Takes effect only for a project that also has a stored body, since the handler looks the
    // body up first and answers 404 without it.
    std::lock_guard lock(mutex_);
    statuses_[project] = status;
  }
  // A file on the CDN and the version entry that names it.
  Json file(const std::string& name, const std::string& content, std::optional<std::string> listed_name = {}) {
    {
      // The lock covers only the map write; the digest below is computed from the argument,
      // outside it.
      std::lock_guard lock(mutex_);
      files_[name] = content;
    }
    // The URL uses the stored name while "filename" can be something else, so a test can list a
    // bad name for a file that does exist on the CDN. The sha512 is the real digest. Downloads
    // succeed with the dummy sha1 and with "primary" false, so neither stands in their way.
    return {{"url", "https://cdn.modrinth.test/files/" + name},
            {"hashes", {{"sha512", base::sha512_hex(content)}, {"sha1", "x"}}},
            {"filename", listed_name.value_or(name)},
            {"primary", false}};
  }

  int requests() const { return requests_; }
  int wrong_agents() const { return wrong_agents_; }

 private:
  HttpsServer server_{{"api.modrinth.test", "cdn.modrinth.test"}};
  std::mutex mutex_;
  std::map<std::string, std::string> versions_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> statuses_;
  // Raised on server threads and read from the test thread. Tests compare two readings to show
  // that a refusal came before any network traffic.
  std::atomic<int> requests_{0};
  std::atomic<int> wrong_agents_{0};
};

// An enabled entry at version 1.0, whose name is derived from its id. The optional arguments are
// the ones that steer a download: mandatory and category choose the folder, source decides whether
// the mod can be fetched at all.
server::ModEntry mod(std::string id, bool mandatory = false, std::optional<std::string> category = {},
                     std::string source = "modrinth") {
  return {.id = id, .name = "Mod " + id, .type = "mod", .source = std::move(source), .enabled = true,
          .version = "1.0", .mandatory = mandatory, .category = std::move(category)};
}

// Gives each test a fresh database with an owner signed in, a temp HOME, the fake API and a server
// "mc" without mods. Tests then replace servers through add_server() and sessions through
// sign_in().
class ModCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpsServer::trust();
    // Has to come before sign_in(), which writes to this database. The assertion stops the set-up
    // here if the database could not be installed.
    ASSERT_TRUE(testing::install_test_db(dir_.path()));
    sign_in("owner");
    // Only the path is set. No test creates the folder, so a file that lands in it also shows that
    // the download makes the folders it needs.
    install_dir_ = dir_.path() / "server";
    add_server("mc", "Minecraft", {});
  }
  void TearDown() override {
    // Checked after every test, so a request with another User-Agent fails the test that sent it
    // even when its answers were right.
    EXPECT_EQ(modrinth_.wrong_agents(), 0);
    // The opener installed by a test holds a reference to that test's local variables, so it must
    // not stay in place once the test body has returned.
    platform::set_url_opener(nullptr);
  }

  // The connection guard lives only for this call, so it is gone before the test runs its next
  // command. A failed ASSERT_TRUE ends this helper, not the test that called it.
  void sql(const std::string& text) {
    auto guard = db::db_conn();
    ASSERT_TRUE(guard->execute_batch(text)) << text;
  }
  // `permissions` goes into the statement as SQL text, not as a value: pass NULL or a quoted
  // literal such as '["mods.manage"]', with its single quotes. Earlier sessions are deleted first,
  // so exactly one exists afterwards, valid for an hour. Its user id u-1 is the one expected in
  // the audit rows.
  void sign_in(const std::string& role, const std::string& permissions = "NULL") {
    sql("DELETE FROM user_sessions");
    sql("INSERT INTO user_sessions (id, user_id, username, role, expires_at, created_at, permissions_json) "
        "VALUES ('s1', 'u-1', 'ann', '" + role + "', strftime('%s','now') + 3600, strftime('%s','now'), " +
        permissions + ")");
  }
  // Adds the server to servers_ and installs the whole map again, so servers added earlier stay
  // known. An id that is already there is replaced completely, mods and install path included.
  // Only the Linux install path is filled in.
  void add_server(const std::string& id, const std::string& engine, std::vector<server::ModEntry> mods,
                  std::optional<std::string> install_path = std::nullopt) {
    server::ServerConfig config;
    config.id = id;
    config.engine = engine;
    config.install_path.linux = install_path;
    config.mods = std::move(mods);
    servers_[id] = std::move(config);
    testing::install_registry(servers_);
  }

  // Runs the download to its end before returning, so files and audit rows can be checked right
  // after it.
  std::string download(const std::string& server_id, const std::string& mod_id) {
    return shown(block_on(download_mod(server_id, mod_id)));
  }

  // Declaration order matters here: home_ and mods_dir_ are initialised from dir_, so dir_ has to
  // stand before them. It is also destroyed after them.
  quilm::testing::TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv api_{"MODRINTH_API_BASE", "https://api.modrinth.test"};
  FakeModrinth modrinth_;
  server::RegistryMap servers_;
  fs::path install_dir_;
  fs::path mods_dir_ = dir_.path() / ".minecraft" / "mods";
};

// One table for the whole path of a download: version list, file entry, URL, filename, extension,
// transfer and digest. Most entries spoil a single thing in an otherwise good file, so the message
// shows which check refused it.
TEST_F(ModCommandsTest, DownloadStepsAndTexts) {
  const std::string content = "jar bytes";
  Json upper_digest = modrinth_.file("upper.jar", content);
  std::string digest = upper_digest["hashes"]["sha512"];
  // Turns the hex letters a-f into A-F and leaves digits alone. The digest is still the right
  // number, yet the download is refused, so the comparison is by exact text. The cast is needed
  // because toupper is undefined for negative char values.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper_digest["hashes"]["sha512"] = digest;
  Json upper_scheme = modrinth_.file("scheme.jar", content);
  // Only the case of the scheme differs from a good URL. The expected refusal pins down that the
  // check on the listed address is case-sensitive.
  upper_scheme["url"] = "HTTPS://cdn.modrinth.test/files/scheme.jar";
  Json no_hash = modrinth_.file("nohash.jar", content);
  // The sha1 entry stays behind, and the case shows that it is not accepted in place of the
  // sha512.
  no_hash["hashes"].erase("sha512");
  Json to_http = modrinth_.file("plain.jar", content);
  // The listed address is HTTPS and passes the scheme check; the step down to HTTP comes only with
  // the redirect, so it is the HTTP client that has to refuse it.
  to_http["url"] = "https://cdn.modrinth.test/to/http://cdn.modrinth.test/files/plain.jar";
  Json announced_over = modrinth_.file("over.jar", content);
  // One byte above the cap of 500,000,000. The announced length is enough for the refusal, so the
  // test never has to move a body of that size.
  announced_over["url"] = "https://cdn.modrinth.test/announce/500000001";
  Json announced_cap = modrinth_.file("cap.jar", content);
  announced_cap["url"] = "https://cdn.modrinth.test/announce/500000000";

  struct Case {
    std::string id;
    Json file;  // the newest version's one file; null: the versions body is set apart
    std::string expected;
    std::optional<fs::path> written = {};
  };
  const Case cases[] = {
      {"fabric-api", modrinth_.file("Fabric-API.JAR", content), json(R"("Fabric-API.JAR")"),
       mods_dir_ / "Fabric-API.JAR"},
      {"nested", modrinth_.file("nested.jar", content, "sub/dir/name.jar"), json(R"("name.jar")"), mods_dir_ / "name.jar"},
      {"backslash", modrinth_.file("bs.jar", content, "a\\b\\bs.jar"), json(R"("bs.jar")"), mods_dir_ / "bs.jar"},
      {"scheme", upper_scheme, error("Mod scheme download URL is not HTTPS — refusing download")},
      {"upper", upper_digest, error("SHA-512 hash mismatch for mod upper — file may be corrupted or tampered")},
      {"nohash", no_hash, error("Mod nohash has no sha512 hash in Modrinth response — refusing download")},
      {"exe", modrinth_.file("tool.exe", content),
       error("Mod file 'tool.exe' has a disallowed extension for engine 'Minecraft' (allowed: .jar, .zip)")},
      {"nul", modrinth_.file("nul.jar", content, std::string("evil.exe\0.jar", 13)),
       error("Invalid filename in Modrinth response")},
      {"dots", modrinth_.file("dots.jar", content, "mods/.."), error("Invalid filename in Modrinth response")},
      {"nameless", modrinth_.file("nameless.jar", content, ""), error("Invalid filename in Modrinth response")},
      {"over", announced_over, error("Mod file too large (500000001 bytes) — max 500MB")},
      {"plain", to_http,
       error("Failed to download mod file: error following redirect for url "
             "(https://cdn.modrinth.test/to/http://cdn.modrinth.test/files/plain.jar)")},
      {"nofiles", Json(nullptr), error("No files found for mod nofiles latest version")},
      {"noversions", Json(nullptr), error("No versions found for mod noversions")},
      {"notarray", Json(nullptr), error("Modrinth response is not an array")},
      {"unknown", Json(nullptr), error("Modrinth response is not an array")},  // the API's 404 body
      {"noturl", Json(nullptr), error("Missing download URL in Modrinth response")},
  };
  // These four belong to cases with a null file. In the last one the url is a number, which counts
  // as no URL at all.
  modrinth_.set_versions("nofiles", R"([{"version_number":"1","files":[]}])");
  modrinth_.set_versions("noversions", "[]");
  modrinth_.set_versions("notarray", R"({"files":[]})");
  modrinth_.set_versions("noturl", R"([{"files":[{"url":5,"hashes":{"sha512":"a"},"filename":"a.jar"}]}])");
  std::vector<server::ModEntry> mods;
  for (const auto& c : cases) {
    // For a null file nothing is published: the bodies set above stay, and "unknown" is left
    // without one so that the API answers 404.
    if (!c.file.is_null()) modrinth_.version(c.id, c.file);
    mods.push_back(mod(c.id));
  }
  add_server("mc", "Minecraft", mods);

  std::vector<AuditRow> expected_rows;
  for (const auto& c : cases) {
    // The order of the cases is also the order of the expected audit rows. A row is expected only
    // where a file was written, so a refused download that logged one would break the comparison
    // below.
    EXPECT_EQ(download("mc", c.id), c.expected) << c.id;
    if (c.written) {
      EXPECT_EQ(read_file(*c.written), content) << c.id;
      expected_rows.push_back({"u-1", "mod_downloaded", "mc", c.id});
    }
  }
  EXPECT_EQ(audit_rows(), expected_rows);
  // Only what was written is in the folder: no temporary files, nothing from the refused downloads.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(mods_dir_)) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order. The sort is by bytes, so capitals come before
  // small letters: "Fabric-API.JAR" stands ahead of "bs.jar".
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{std::string(packs::kModFilesRecord), "Fabric-API.JAR", "bs.jar", "name.jar"}));

  // Exactly the cap announced passes the length test; the cut body then fails as a stream error.
  modrinth_.version("cap", announced_cap);
  add_server("mc", "Minecraft", {mod("cap")});
  // Only the start is compared, because the rest of the message describes the broken transfer. Had
  // the cap been exclusive, the text would be "Mod file too large" instead.
  EXPECT_TRUE(download("mc", "cap").starts_with(error("Download stream error: "))) << download("mc", "cap");
}

// The cap on a small scale: the same reader, 1000 bytes instead of 500,000,000.
TEST_F(ModCommandsTest, BodyCapAnnouncedOrCounted) {
  auto client = packs::modrinth_http_client(std::chrono::seconds(30));
  ASSERT_TRUE(client.has_value());
  // Tells a request that could not be sent apart from a body that was refused, so a connection
  // problem is not mistaken for the cap at work.
  const auto read = [&](const std::string& path) -> std::string {
    auto request = client->get("https://cdn.modrinth.test" + path);
    auto response = block_on(request.send());
    if (!response) return "send failed: " + response.error().text();
    auto body = block_on(packs::read_mod_body(*response, 1000));
    return body ? "bytes " + std::to_string(body->size()) : body.error();
  };
  // The limit itself is allowed and one byte more is not, on both ways of finding out. With a
  // Content-Length, 1001 is refused by the announced number; chunked, 900 bytes pass and the last
  // 101 bring the count to 1001. The messages say 500MB whatever limit is passed in.
  modrinth_.file("exact.jar", std::string(1000, 'e'));
  modrinth_.file("over.jar", std::string(1001, 'o'));
  EXPECT_EQ(read("/files/exact.jar"), "bytes 1000");
  EXPECT_EQ(read("/chunked/1000"), "bytes 1000");
  EXPECT_EQ(read("/files/over.jar"), "Mod file too large (1001 bytes) — max 500MB");
  EXPECT_EQ(read("/chunked/1001"), "Mod download exceeded 500MB limit — aborting");
}

// Where a file goes depends on three things: a mandatory mod goes into the server's install
// folder, an optional one into the player's client folder, and the category picks the subfolder.
// The other half of the test is that refusals cost no request.
TEST_F(ModCommandsTest, DestinationsAndRefusalsBeforeAnyRequest) {
  const std::string content = "pack";
  modrinth_.version("core", modrinth_.file("core.jar", content));
  modrinth_.version("shader", modrinth_.file("shader.zip", content));
  modrinth_.version("addon", modrinth_.file("addon.gma", content));
  modrinth_.version("server-shader", modrinth_.file("server-shader.zip", content));
  add_server("mc", "minecraft", {mod("core", true), mod("shader", false, "shader"), mod("cf", false, {}, "curseforge")});
  add_server("mc-installed", "minecraft", {mod("core", true), mod("server-shader", true, "shader")},
             install_dir_.string());
  add_server("mc-empty", "minecraft", {mod("core", true)}, "");
  add_server("other", "rust", {mod("addon", false)});
  add_server("other-installed", "Garry's Mod", {mod("addon", false)}, install_dir_.string());

  struct Case {
    std::string server;
    std::string mod;
    std::string expected;
  };
  // "mc" has no install path, so its mandatory "core" is refused while its optional "shader" still
  // goes to the client folder. Rust has no client folder, so even an optional mod needs the
  // install path there.
  const Case cases[] = {
      {"mc", "core", error("No install path configured for mc")},
      {"mc-empty", "core", error("No install path configured for mc-empty")},
      {"mc-installed", "core", json(R"("core.jar")")},
      {"mc-installed", "server-shader", json(R"("server-shader.zip")")},
      {"mc", "shader", json(R"("shader.zip")")},
      {"other", "addon", error("No install path configured for other")},  // no client folder, no install path
      {"mc", "cf", error("Unsupported mod source 'curseforge' for download (only modrinth supported)")},
      {"mc", "nope", error("Mod not found: nope")},
      {"gone", "core", error("Server not found: gone")},
  };
  // Read before the loop because the count runs over the whole test. Six of the nine cases are
  // refused, and a single request from one of them would push the difference above 6.
  int requests = modrinth_.requests();
  for (const auto& c : cases) EXPECT_EQ(download(c.server, c.mod), c.expected) << c.server << " " << c.mod;
  // A Minecraft server loads its mods from mods/ of its install folder, by category as the client does.
  EXPECT_EQ(read_file(install_dir_ / "mods" / "core.jar"), content);
  EXPECT_EQ(read_file(install_dir_ / "shaderpacks" / "server-shader.zip"), content);
  EXPECT_EQ(read_file(dir_.path() / ".minecraft" / "shaderpacks" / "shader.zip"), content);
  EXPECT_EQ(modrinth_.requests() - requests, 6);  // three successful downloads, two requests each

  // Garry's Mod without Steam: no addons folder, so the install path; a mandatory mod of another engine
  // goes into the install folder itself.
  EXPECT_EQ(download("other-installed", "addon"), json(R"("addon.gma")"));
  EXPECT_EQ(read_file(install_dir_ / "addon.gma"), content);
  add_server("gmod-installed", "gmod", {mod("addon", true)}, install_dir_.string());
  // The earlier download left a file of the same name and content. With it removed, the read below
  // can succeed only on what the second download wrote.
  fs::remove(install_dir_ / "addon.gma");
  EXPECT_EQ(download("gmod-installed", "addon"), json(R"("addon.gma")"));
  EXPECT_EQ(read_file(install_dir_ / "addon.gma"), content);

  // The member may manage mods but not download them: the two permissions are separate and neither
  // implies the other.
  sign_in("member", R"('["mods.manage"]')");
  // Taken again because the downloads since the first reading have raised the count. Neither the
  // refused permission nor the absent session may reach the API.
  requests = modrinth_.requests();
  EXPECT_EQ(download("mc-installed", "core"), error("Permission denied: mods.download"));
  sql("DELETE FROM user_sessions");
  EXPECT_EQ(download("mc-installed", "core"), error("Not authenticated"));
  EXPECT_EQ(modrinth_.requests(), requests);
}

// The base address is read again for each command, so the loop can change it between downloads.
// Trailing slashes are tolerated. Plain HTTP to a host that is not local is refused in either case
// of the scheme, and the message repeats the address as it was given.
TEST_F(ModCommandsTest, ApiBaseFromTheEnvironment) {
  modrinth_.version("core", modrinth_.file("core.jar", "pack"));
  add_server("mc", "minecraft", {mod("core", true)}, install_dir_.string());
  struct Case {
    std::optional<std::string> base;
    std::string expected;
  };
  const Case cases[] = {
      {"https://api.modrinth.test//", json(R"("core.jar")")},
      {"http://api.modrinth.test",
       error("MODRINTH_API_BASE must use HTTPS for non-local hosts (got: http://api.modrinth.test)")},
      {"HTTP://api.modrinth.test/",
       error("MODRINTH_API_BASE must use HTTPS for non-local hosts (got: HTTP://api.modrinth.test/)")},
      {"", error("Modrinth API request failed: builder error")},
  };
  for (const auto& c : cases) {
    // Covers the fixture's own setting for one round of the loop only, so the cases do not
    // influence each other.
    ScopedEnv base("MODRINTH_API_BASE", c.base);
    EXPECT_EQ(download("mc", "core"), c.expected) << c.base.value_or("(unset)");
  }
}

TEST_F(ModCommandsTest, InstallServerModsSkipsFailuresAndDisabledMods) {
  const std::string content = "pack";
  modrinth_.version("a", modrinth_.file("a.jar", content));
  modrinth_.version("c", modrinth_.file("c.jar", content));
  modrinth_.version("stored-off", modrinth_.file("off.jar", content));
  modrinth_.version("stored-on", modrinth_.file("on.jar", content));
  // Disabled in the definition but enabled in mod_state below; "stored-off" is the reverse.
  // Together they show that the stored flag wins in both directions.
  server::ModEntry off_in_definition = mod("stored-on");
  off_in_definition.enabled = false;
  // "b" has no version on the API: its download fails and is dropped.
  add_server("mc", "minecraft",
             {mod("a"), mod("b"), mod("c"), mod("stored-off"), off_in_definition, mod("cf", false, {}, "curseforge")});
  // The last row switches "a" off for a different server. It must not affect "mc", where "a" is
  // expected among the installed mods.
  sql("INSERT INTO mod_state (server_id, mod_id, enabled, installed_at) VALUES ('mc', 'stored-off', 0, 1), "
      "('mc', 'stored-on', 1, 1), ('other', 'a', 0, 1)");
  const std::string folder = mods_dir_.string();
  // Results follow the order of the definition, and the failure of "b" does not keep "c" from
  // being installed. "cf" appears in neither list: a source that cannot be downloaded is passed
  // over here, although a direct download of such a mod is an error. "stored-off" is passed over
  // as well.
  EXPECT_EQ(shown(block_on(install_server_mods("mc"))),
            json(fmt::format(R"({{"installed":[{{"id":"a","fileName":"a.jar","folder":"{0}"}},)"
                             R"({{"id":"c","fileName":"c.jar","folder":"{0}"}},)"
                             R"({{"id":"stored-on","fileName":"on.jar","folder":"{0}"}}],)"
                             R"("failed":[{{"id":"b","error":"Modrinth response is not an array"}}]}})",
                             folder)));
  EXPECT_FALSE(fs::exists(mods_dir_ / "off.jar"));

  // Every download failed: each failure is told; nothing to download is no failure.
  add_server("failing", "minecraft", {mod("b"), mod("zz")});
  // Its one mod comes from a source that is passed over, so there is nothing to attempt and both
  // lists stay empty.
  add_server("nothing", "minecraft", {mod("cf", false, {}, "curseforge")});
  EXPECT_EQ(shown(block_on(install_server_mods("failing"))),
            json(R"({"installed":[],"failed":[{"id":"b","error":"Modrinth response is not an array"},)"
                 R"({"id":"zz","error":"Modrinth response is not an array"}]})"));
  EXPECT_EQ(shown(block_on(install_server_mods("nothing"))), json(R"({"installed":[],"failed":[]})"));

  EXPECT_EQ(shown(block_on(install_server_mods("gone"))), error("Server not found: gone"));
  // A member without a permission list of their own may not download. This is checked on "mc",
  // which had installed mods for the owner just before.
  sign_in("member", "NULL");
  EXPECT_EQ(shown(block_on(install_server_mods("mc"))), error("Permission denied: mods.download"));
}

TEST_F(ModCommandsTest, UpdateChecks) {
  // Extends mod() with the fields the update check looks at, so each entry below shows only what
  // matters for its case.
  const auto versioned = [](std::string id, std::optional<std::string> version, bool enabled = true,
                            std::string source = "modrinth") {
    server::ModEntry entry = mod(std::move(id), false, {}, std::move(source));
    entry.version = std::move(version);
    entry.enabled = enabled;
    return entry;
  };
  // Some of these bodies have no "files" at all, since the check needs only version_number.
  // "numeric" gives it as a number instead of a string, which is treated as no version number.
  modrinth_.set_versions("same", R"([{"version_number":"1.0","files":[]}])");
  modrinth_.set_versions("newer", R"([{"version_number":"1.1","files":[]}])");
  modrinth_.set_versions("disabled", R"([{"version_number":"2.0"}])");
  modrinth_.set_versions("numeric", R"([{"version_number":2}])");
  modrinth_.set_versions("empty", "[]");
  modrinth_.set_versions("broken", "not json");
  modrinth_.set_versions("unversioned", R"([{"version_number":"9"}])");
  add_server("mc", "minecraft",
             {versioned("same", "1.0"), versioned("newer", "1.0"), versioned("disabled", "1.0", false),
              versioned("unversioned", std::nullopt), versioned("cf", "0", true, "curseforge")});
  // Switching a mod off does not hide its update, so "disabled" is listed. "unversioned" has no
  // version to compare with and is left out even though the API offers 9; "cf" is left out for its
  // source.
  EXPECT_EQ(shown(block_on(check_mod_updates("mc"))), json(R"({"updates":["newer","disabled"],"failed":[]})"));

  // The updates found beside the lookups that failed, each with its own cause.
  modrinth_.set_versions("erring", R"({"error":"internal"})");
  // The body is valid JSON, so the expected "HTTP 500" shows that the status is looked at before
  // the content.
  modrinth_.set_status("erring", 500);
  add_server("failing", "minecraft",
             {versioned("newer", "1.0"), versioned("numeric", "1"), versioned("empty", "1"), versioned("missing", "1"),
              versioned("erring", "1"), versioned("broken", "1"), versioned("same", "1.0")});
  // One run that mixes an update, five different failures and a mod that is up to date: a failed
  // lookup neither stops the ones after it nor hides the update before it. The comparison ends
  // inside the entry for "broken", because the rest of that message is the JSON parser's own
  // wording.
  const std::string got = shown(block_on(check_mod_updates("failing")));
  const std::string expected_start =
      R"(json {"updates":["newer"],"failed":[)"
      R"({"id":"numeric","error":"No version number for mod numeric latest version"},)"
      R"({"id":"empty","error":"No versions found for mod empty"},)"
      R"({"id":"missing","error":"HTTP 404"},)"
      R"({"id":"erring","error":"HTTP 500"},)"
      R"({"id":"broken","error":"Failed to parse Modrinth response: )";
  EXPECT_TRUE(got.starts_with(expected_start)) << got;
  {
    // Nothing listens on this port, so the connection is refused at once. Plain HTTP is accepted
    // here because the host is local; otherwise the error would be about HTTPS. The command still
    // succeeds and lists the failures.
    ScopedEnv offline("MODRINTH_API_BASE", "http://127.0.0.1:" + std::to_string(testing::closed_port()));
    const std::string offline_check = shown(block_on(check_mod_updates("mc")));
    EXPECT_TRUE(offline_check.starts_with(
        R"(json {"updates":[],"failed":[{"id":"same","error":"Modrinth API request failed: error sending request for url)"))
        << offline_check;
  }

  add_server("bare", "minecraft", {versioned("unversioned", std::nullopt)});
  // The only mod has no version, so the check has nothing to ask and the count must not move.
  const int requests = modrinth_.requests();
  EXPECT_EQ(shown(block_on(check_mod_updates("bare"))), json(R"({"updates":[],"failed":[]})"));
  EXPECT_EQ(modrinth_.requests(), requests);

  EXPECT_EQ(shown(block_on(check_mod_updates("gone"))), error("Server not found: gone"));
  sql("DELETE FROM user_sessions");
  EXPECT_EQ(shown(block_on(check_mod_updates("mc"))), error("Not authenticated"));
}

// A newer version replaces the file written for the older one, in the client's folder and in a server's;
// a file QUILM did not write (another name, or changed since) stays.
TEST_F(ModCommandsTest, ANewerVersionReplacesTheFileWrittenForTheOlder) {
  // Reads the folder into a map from name to content, so one comparison finds files left over,
  // lost or changed. QUILM's own record is left out because the tests are about the mods.
  const auto files_in = [](const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != packs::kModFilesRecord) files[e.path().filename().string()] = read_file(e.path());
    return files;
  };
  using Files = std::map<std::string, std::string>;
  // The same rule is tried in two folders: "sodium" is optional and goes to the client's,
  // "lithium" is mandatory and goes to the server's mods folder.
  add_server("mc", "minecraft", {mod("sodium")});
  add_server("mc-installed", "minecraft", {mod("lithium", true)}, install_dir_.string());
  // The folder has to exist before the player's file can be written, as no download has created it
  // yet. The name of that file begins like the mod's, so a clean-up that went by the name would
  // take it along.
  fs::create_directories(mods_dir_);
  write_file(mods_dir_ / "sodium-own.jar", "the player's");

  struct Step {
    std::string server;
    std::string mod;
    std::string file;     // the newest file on the API
    std::string content;  // its bytes
    std::function<void()> before = [] {};
    fs::path folder;
    Files expected;  // the folder afterwards
  };
  const fs::path server_mods = install_dir_ / "mods";
  // The steps build on each other, so their order must stay. Step 2 removes sodium-1.jar when
  // sodium-2.jar arrives. Step 3 brings new bytes under the same name and replaces them in place.
  // In step 4 the file on disk was patched and no longer has the recorded content, so it stays
  // beside sodium-3.jar.
  const Step steps[] = {
      {"mc", "sodium", "sodium-1.jar", "v1", [] {}, mods_dir_, {{"sodium-own.jar", "the player's"}, {"sodium-1.jar", "v1"}}},
      {"mc", "sodium", "sodium-2.jar", "v2", [] {}, mods_dir_, {{"sodium-own.jar", "the player's"}, {"sodium-2.jar", "v2"}}},
      {"mc", "sodium", "sodium-2.jar", "v2 again", [] {}, mods_dir_,
       {{"sodium-own.jar", "the player's"}, {"sodium-2.jar", "v2 again"}}},
      // Changed by hand since: no longer what QUILM wrote.
      {"mc", "sodium", "sodium-3.jar", "v3", [&] { write_file(mods_dir_ / "sodium-2.jar", "patched"); }, mods_dir_,
       {{"sodium-own.jar", "the player's"}, {"sodium-2.jar", "patched"}, {"sodium-3.jar", "v3"}}},
      {"mc-installed", "lithium", "lithium-1.jar", "l1", [] {}, server_mods, {{"lithium-1.jar", "l1"}}},
      {"mc-installed", "lithium", "lithium-2.jar", "l2", [] {}, server_mods, {{"lithium-2.jar", "l2"}}},
  };
  for (const Step& step : steps) {
    // Runs ahead of the download so that a change by hand falls between two of QUILM's own writes.
    step.before();
    modrinth_.version(step.mod, modrinth_.file(step.file, step.content));
    EXPECT_EQ(download(step.server, step.mod), json("\"" + step.file + "\"")) << step.file;
    EXPECT_EQ(files_in(step.folder), step.expected) << step.file;
  }

  // A record edited to name a file outside its folder never reaches it.
  write_file(dir_.path() / "victim.jar", "v1");
  write_file(mods_dir_ / packs::kModFilesRecord,
             R"({"sodium":{"file":"../victim.jar","sha512":")" + base::sha512_hex("v1") + R"("}})");
  modrinth_.version("sodium", modrinth_.file("sodium-4.jar", "v4"));
  EXPECT_EQ(download("mc", "sodium"), json(R"("sodium-4.jar")"));
  EXPECT_EQ(read_file(dir_.path() / "victim.jar"), "v1");
}

// The record removes only what QUILM wrote, as it wrote it, and no download writes over a file that is not
// the mod's own: another mod's recorded file or the user's.
TEST_F(ModCommandsTest, TheRecordTouchesOnlyWhatQuilmWrote) {
  using Files = std::map<std::string, std::string>;
  const auto files_in = [](const fs::path& dir) {
    Files files;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != packs::kModFilesRecord) files[e.path().filename().string()] = read_file(e.path());
    return files;
  };
  add_server("mc", "minecraft", {mod("sodium"), mod("lithium")});
  // Each case starts from the same state, sodium-1.jar written for "sodium" with content "v1",
  // then changes something and asks for one more download.
  struct Case {
    const char* name;
    std::function<void()> before;  // after sodium-1.jar ("v1") was written for sodium
    std::string mod;
    std::string file;  // the newest file on the API, "v2" in it
    std::string answer;
    Files expected;
  };
  const fs::path old_file = mods_dir_ / "sodium-1.jar";
  // A matching digest alone does not make a file QUILM's: the rewritten sodium-1.jar has the same
  // bytes and still stays, as does one that gained a second name through a hard link. On the
  // writing side a name already held by another mod or by the user is refused and its content left
  // as it was, while the mod's own file is overwritten.
  const Case cases[] = {
      {"the mod's older file goes", [] {}, "sodium", "sodium-2.jar", json(R"("sodium-2.jar")"), {{"sodium-2.jar", "v2"}}},
      {"a copy with the recorded digest is not the file written",
       [&] {
         fs::remove(old_file);
         write_file(old_file, "v1");
       },
       "sodium", "sodium-2.jar", json(R"("sodium-2.jar")"), {{"sodium-1.jar", "v1"}, {"sodium-2.jar", "v2"}}},
      {"a hard link is another name's file too", [&] { fs::create_hard_link(old_file, dir_ / "backup.jar"); }, "sodium",
       "sodium-2.jar", json(R"("sodium-2.jar")"), {{"sodium-1.jar", "v1"}, {"sodium-2.jar", "v2"}}},
      {"another mod's recorded file", [] {}, "lithium", "sodium-1.jar", error("sodium-1.jar belongs to sodium"),
       {{"sodium-1.jar", "v1"}}},
      {"the user's own file", [&] { write_file(mods_dir_ / "lithium.jar", "the player's"); }, "lithium", "lithium.jar",
       error("lithium.jar belongs to the user"), {{"sodium-1.jar", "v1"}, {"lithium.jar", "the player's"}}},
      {"the mod's own file of that name is replaced", [] {}, "sodium", "sodium-1.jar", json(R"("sodium-1.jar")"),
       {{"sodium-1.jar", "v2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the record along with the mods, so ownership noted in one case cannot decide the
    // next.
    fs::remove_all(mods_dir_);
    // The link lies outside the mods folder and would outlast the line above; creating it again
    // would then fail. Removing a file that does not exist is no error here.
    fs::remove(dir_ / "backup.jar");
    // Published anew each time, because an earlier case may have moved the newest version on or
    // stored "v2" under this very name.
    modrinth_.version("sodium", modrinth_.file("sodium-1.jar", "v1"));
    // An assertion rather than an expectation: without this first file the rest of the case would
    // test nothing.
    ASSERT_EQ(download("mc", "sodium"), json(R"("sodium-1.jar")"));
    c.before();
    modrinth_.version(c.mod, modrinth_.file(c.file, "v2"));
    EXPECT_EQ(download("mc", c.mod), c.answer);
    EXPECT_EQ(files_in(mods_dir_), c.expected);
  }
}

TEST_F(ModCommandsTest, ListAndToggle) {
  server::ModEntry off = mod("off");
  // Disabled and without a version, to show the list with "version":null and to give the later
  // fallback to the definition a visible result.
  off.enabled = false;
  off.version = std::nullopt;
  add_server("mc", "minecraft", {mod("on", true, "shader"), off});
  add_server("empty", "minecraft", {});

  EXPECT_EQ(shown(list_mods("empty")), json("[]"));
  // Compared as text, so the order of the keys and the explicit nulls are part of what is checked.
  EXPECT_EQ(shown(list_mods("mc")),
            json(R"([{"id":"on","name":"Mod on","type":"mod","source":"modrinth","enabled":true,"version":"1.0",)"
                 R"("update_available":false,"mandatory":true,"category":"shader"},)"
                 R"({"id":"off","name":"Mod off","type":"mod","source":"modrinth","enabled":false,"version":null,)"
                 R"("update_available":false,"mandatory":false,"category":null}])"));

  EXPECT_EQ(shown(toggle_mod("mc", "on", false)), json("null"));
  EXPECT_EQ(shown(toggle_mod("mc", "off", true)), json("null"));
  // Neither the server nor the mod is in the registry, and the toggle succeeds all the same, audit
  // row included.
  EXPECT_EQ(shown(toggle_mod("nowhere", "nothing", true)), json("null"));
  EXPECT_EQ(shown(toggle_mod("mc", "on", true)), json("null"));
  EXPECT_EQ(shown(toggle_mod("mc", "on", false)), json("null"));
  // The stored flags now outweigh the definition, which has "on" enabled and "off" disabled: the
  // list shows the reverse.
  const auto listed = Json::parse(list_mods("mc")->text);
  EXPECT_EQ(listed[0]["enabled"], false);
  EXPECT_EQ(listed[1]["enabled"], true);
  {
    // The braces let go of the connection before sql() and the next commands ask for it.
    auto guard = db::db_conn();
    // "on" was toggled three times, so a count of 1 shows that later toggles update the row
    // instead of adding another.
    auto count = guard->prepare("SELECT COUNT(*) FROM mod_state WHERE server_id = 'mc' AND mod_id = 'on'");
    EXPECT_EQ(count->query_value<std::int64_t>(), 1);
    // A toggle stores no version, not even the definition's 1.0, but it does set a time in
    // installed_at.
    auto version = guard->prepare("SELECT version IS NULL AND installed_at > 0 FROM mod_state WHERE mod_id = 'on'");
    EXPECT_EQ(version->query_value<std::int64_t>(), 1);
  }
  // A value that is no integer stands for nothing: the definition's flag.
  sql("UPDATE mod_state SET enabled = 'yes' WHERE mod_id = 'off'");
  // The last toggle had stored true for "off", so false can come only from the definition.
  EXPECT_EQ(Json::parse(list_mods("mc")->text)[1]["enabled"], false);

  // One row for every successful toggle, in the order of the calls, including the repeated ones on
  // the same mod.
  EXPECT_EQ(audit_rows(), (std::vector<AuditRow>{{"u-1", "mod_disabled", "mc", "on"},
                                                 {"u-1", "mod_enabled", "mc", "off"},
                                                 {"u-1", "mod_enabled", "nowhere", "nothing"},
                                                 {"u-1", "mod_enabled", "mc", "on"},
                                                 {"u-1", "mod_disabled", "mc", "on"}}));

  EXPECT_EQ(shown(list_mods("gone")), error("Server not found: gone"));
  sign_in("member", R"('["mods.download"]')");
  EXPECT_EQ(shown(toggle_mod("mc", "on", true)), error("Permission denied: mods.manage"));
  sql("DELETE FROM user_sessions");
  EXPECT_EQ(shown(list_mods("mc")), error("Not authenticated"));
  EXPECT_EQ(shown(toggle_mod("mc", "on", true)), error("Not authenticated"));
  // Still the five rows from above: toggles refused for permission or sign-in leave no trace in
  // the audit log.
  EXPECT_EQ(audit_rows().size(), 5u);
}

TEST_F(ModCommandsTest, DownloadPagesOpenOnlyOnTheirHosts) {
  std::vector<std::string> opened;
  // Stands in for the browser. An address containing "fail" is turned down before it is recorded,
  // so `opened` holds only those that were opened successfully.
  platform::set_url_opener([&](const std::string& url) -> std::expected<void, std::string> {
    if (url.find("fail") != std::string::npos) return std::unexpected("no browser");
    opened.push_back(url);
    return {};
  });
  sql("DELETE FROM user_sessions");  // no sign-in needed
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::string refused = error("Refused to open that address");
  // Hosts are matched whole: curseforge.com with and without www, and modrinth.com. Another
  // subdomain, a longer name that ends the same way and a host that merely begins with
  // modrinth.com are all refused, as are plain HTTP and an address without a scheme.
  const Case cases[] = {
      {"https://www.curseforge.com/minecraft/mc-mods/jei", json("null")},
      {"https://curseforge.com/x", json("null")},
      {"https://MODRINTH.com/project/iris", json("null")},
      {"https://modrinth.com\\project\\iris", json("null")},
      {"https://modrinth.com/a\tb\nc", json("null")},
      {"https://modrinth.com/fail", error("no browser")},
      {"http://modrinth.com/project/iris", refused},
      {"https://cdn.modrinth.com/data/x.jar", refused},
      {"https://evil.curseforge.com/x", refused},
      {"https://notcurseforge.com/x", refused},
      {"https://modrinth.com.evil.net/x", refused},
      {"javascript:alert(1)", refused},
      {"modrinth.com/project/iris", refused},
      {"", refused},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(open_download_page(c.url)), c.expected) << c.url;
  // What opens is the address as parsed.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://www.curseforge.com/minecraft/mc-mods/jei",
                                              "https://curseforge.com/x", "https://modrinth.com/project/iris",
                                              "https://modrinth.com/project/iris", "https://modrinth.com/abc"}));
}

}  // namespace
}  // namespace quilm::commands
