// The self-updater against a loopback HTTPS feed, with keys and signatures made by the minisign program.
#include "shell/self_update.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "core/events.h"
#include "support/event_log.h"
#include "support/https_server.h"
#include "support/minisign_cli.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quilm::shell {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;

// Builds a feed with a single linux-x86_64 entry. The notes and date are fixed, and reappear as
// body and date in the offer's JSON below.
std::string feed(std::string_view version, std::string_view url, std::string_view signature) {
  return nlohmann::json{{"version", version},
                        {"notes", "Fixes"},
                        {"pub_date", "2026-12-01T00:00:00Z"},
                        {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

// The feed is compared with a running 0.1.6 by semantic version order. A pre-release ranks below
// its release, so 0.1.6-beta is not offered, while 1.0.0-rc.1 is newer and is. The version is
// judged before the platform entry, which is why a feed with an old version and no platforms gives
// no offer instead of an error.
TEST(UpdateFeed, WhatIsOffered) {
  const std::string url = "https://downloads.example/quilm";
  // With both optionals empty, the feed is readable but holds nothing newer, which counts as
  // success.
  struct Case {
    std::string body;
    std::optional<std::string> offered;  // the version, when one is offered
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {feed("0.1.7", url, "c2ln"), "0.1.7", std::nullopt},
      {feed("1.0.0-rc.1", url, "c2ln"), "1.0.0-rc.1", std::nullopt},
      {feed("0.1.6", url, "c2ln"), std::nullopt, std::nullopt},
      {feed("0.1.6-beta", url, "c2ln"), std::nullopt, std::nullopt},
      {feed("0.0.9", url, "c2ln"), std::nullopt, std::nullopt},
      // An older version is not offered even when its entry is unusable.
      {R"({"version":"0.1.0"})", std::nullopt, std::nullopt},
      {feed("v0.2.0", url, "c2ln"), std::nullopt, "the update feed's version v0.2.0 is not a semantic version"},
      {feed("0.2", url, "c2ln"), std::nullopt, "the update feed's version 0.2 is not a semantic version"},
      {R"({"version":2})", std::nullopt, "the update feed has no version"},
      {R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://x/y","signature":"s"}}})", std::nullopt,
       "the update feed has no linux-x86_64 entry"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x/y"}}})", std::nullopt,
       "the update feed's linux-x86_64 entry needs a url and a signature"},
      {feed("0.2.0", "http://downloads.example/quilm", "c2ln"), std::nullopt,
       "the update download must use HTTPS (got: http://downloads.example/quilm)"},
      {"<html>", std::nullopt, "the update feed is not a JSON object"},
      {"[]", std::nullopt, "the update feed is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto read = read_update_feed(c.body, "0.1.6");
    if (c.error) {
      EXPECT_EQ(read, std::unexpected(*c.error));
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    // The result has two layers: the outer one says whether the feed could be read, the inner one
    // whether it offers anything. The inner one is compared first, as dereferencing it is valid
    // only when an offer exists.
    ASSERT_EQ(read->has_value(), c.offered.has_value());
    if (c.offered) {
      EXPECT_EQ((*read)->version, *c.offered);
    }
  }
  const auto offer = read_update_feed(feed("0.2.0", url, "c2ln"), "0.1.6");
  ASSERT_TRUE(offer && *offer);
  // The caller supplies the rid, the number by which the page later names this offer. The
  // comparison is on text, so the order of the fields matters too.
  EXPECT_EQ(update_offer_json(**offer, 3),
            R"({"rid":3,"currentVersion":"0.1.6","version":"0.2.0","date":"2026-12-01T00:00:00Z","body":"Fixes"})");
}

// Turns a resolver's answer into a future's value, with true for a resolve and false for a reject.
// A promise can be set only once, so a second answer would throw instead of passing unnoticed. The
// promise belongs to the caller and must outlive the probe.
class ResolverProbe final : public core::Resolver {
 public:
  explicit ResolverProbe(std::promise<std::pair<bool, std::string>>& done) : done_(done) {}
  void resolve(std::string value) override { done_.set_value({true, std::move(value)}); }
  void reject(std::string error) override { done_.set_value({false, std::move(error)}); }

 private:
  std::promise<std::pair<bool, std::string>>& done_;
};

class SelfUpdateTest : public ::testing::Test {
 protected:
  // The order matters: the new build is written before it is signed, and the feed text is filled
  // in after the server has started, because it contains the server's address. The event sink is
  // process-wide, and TearDown takes it away again so that later tests do not report into this
  // log.
  void SetUp() override {
    HttpsServer::trust();
    testing::write_file(new_build_, new_bytes_);
    signature_ = base::base64_encode(key_.sign(new_build_));
    // The body is read at each request, so a test can change what is offered by assigning
    // feed_body_. The counter lets a test prove that the feed was not fetched.
    server_->Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      ++feed_requests_;
      res.set_content(feed_body_, "application/json");
    });
    server_->Get("/quilm", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(new_bytes_, "application/octet-stream");
    });
    // Sends the same bytes without a Content-Length, in pieces of 1000 and 199,010 bytes, for the
    // case where the size is not known in advance.
    server_->Get("/quilm-chunked", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        sink.write(new_bytes_.data(), 1000);
        sink.write(new_bytes_.data() + 1000, new_bytes_.size() - 1000);
        sink.done();
        return true;
      });
    });
    // An HTTPS address that redirects to plain HTTP, used to check that the HTTPS rule also holds
    // after the first hop.
    server_->Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:9/latest.json");
    });
    server_->Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.url("/latest.json"));
    });
    server_.start();
    feed_body_ = feed("0.2.0", server_.url("/quilm"), signature_);
    // The old executable gets mode 0700, so the 0755 seen after an install cannot be left over
    // from it.
    testing::write_file(target_, old_bytes_);
    ::chmod(target_.c_str(), 0700);
    core::set_event_sink(events_);
  }
  void TearDown() override { core::set_event_sink(nullptr); }

  // An empty endpoint means the fixture's own feed. The key is passed as the Base64 of the key
  // file's text, the form that the build setting has.
  SelfUpdateSettings settings(std::string endpoint = {}) {
    return {endpoint.empty() ? server_.url("/latest.json") : endpoint, base::base64_encode(key_.public_key_text()),
            "0.1.6", target_};
  }

  // Makes an offer without going through the feed, so download and install can be tested alone.
  // Leaving the signature out uses the valid one; any given value, even a bad one, is passed on as
  // it is.
  UpdateOffer offer(std::string path = "/quilm", std::optional<std::string> signature = std::nullopt) {
    return UpdateOffer{"0.2.0", "0.1.6", std::nullopt, std::nullopt, server_.url(path), signature.value_or(signature_)};
  }

  // Lists whatever lies beside the executable. Downloads are written into this same folder, so an
  // empty list shows that no partial or refused file stayed behind.
  std::vector<fs::path> leftovers() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(app_dir_))
      if (entry.path() != target_) out.push_back(entry.path());
    return out;
  }

  // Each progress report becomes one string, the event name followed by a space and its JSON if it
  // has any, such as "Started {...}" or plain "Finished". The coroutine is run to its end here, so
  // the events pointer need only be valid during the call.
  std::expected<fs::path, std::string> download(const UpdateOffer& o, std::vector<std::string>* events = nullptr) {
    DownloadListener listener = [events](std::string_view event, std::string data) {
      if (events) events->push_back(std::string(event) + (data.empty() ? "" : " " + data));
    };
    return testing::block_on(download_update(o, app_dir_, std::move(listener)));
  }

  // Makes the updater's asynchronous answer look like a return value: true with the result's JSON
  // text, or false with the error text.
  std::pair<bool, std::string> call(SelfUpdater& updater, std::string_view op,
                                    nlohmann::json args = nlohmann::json::object()) {
    std::promise<std::pair<bool, std::string>> done;
    auto answer = done.get_future();
    updater.call(op, args, std::make_unique<ResolverProbe>(done));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return answer.get();
  }

  // The order of the members is part of the setup. The keys and paths are initialised from dir_,
  // so it must come first, and as members are destroyed in reverse it also goes last, after
  // everything that lives in the folder.
  testing::TempDir dir_;
  testing::MinisignKey key_{dir_ / "keys"};
  testing::MinisignKey other_key_{dir_ / "other-keys"};
  // The folder is created while the member is initialised, so it exists before SetUp writes
  // target_ into it.
  fs::path app_dir_ = [this] {
    fs::create_directories(dir_ / "app");
    return dir_ / "app";
  }();
  fs::path target_ = app_dir_ / "quilm";
  fs::path new_build_ = dir_ / "build" / "quilm-0.2.0";
  std::string old_bytes_ = "old build\n";
  // 200,010 bytes in all: 200,000 fillers and the ten of the last line.
  std::string new_bytes_ = std::string(200000, 'n') + "new build\n";
  std::string signature_;
  std::string feed_body_;
  // Atomic because the server's handler increments it while the test's own thread reads it.
  std::atomic<int> feed_requests_{0};
  // Declared after the strings and the counter that its handlers use, so it is destroyed before
  // them.
  HttpsServer server_;
  std::shared_ptr<testing::EventLog> events_ = std::make_shared<testing::EventLog>(kUpdateProgressEvent);
};

// Covers a direct check, a check through a redirect that stays on HTTPS and is followed, and a
// feed that names the running version, which succeeds with no offer.
TEST_F(SelfUpdateTest, CheckOffersTheNewerVersion) {
  const auto offered = testing::block_on(check_for_update(settings()));
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->version, "0.2.0");
  EXPECT_EQ((*offered)->url, server_.url("/quilm"));

  const auto moved = testing::block_on(check_for_update(settings(server_.url("/moved"))));
  ASSERT_TRUE(moved && moved->has_value());

  feed_body_ = feed("0.1.6", server_.url("/quilm"), signature_);
  const auto current = testing::block_on(check_for_update(settings()));
  ASSERT_TRUE(current) << current.error();
  EXPECT_FALSE(current->has_value());
}

// Each case fails before a feed is read: for want of a key, because of the scheme, at the
// redirect, or on the status code. The error names the address that was asked for, not the
// redirect's target.
TEST_F(SelfUpdateTest, CheckRefusals) {
  SelfUpdateSettings no_key = settings();
  no_key.pubkey.clear();
  struct Case {
    const char* name;
    SelfUpdateSettings settings;
    std::string error;
  };
  const Case cases[] = {
      {"no key", no_key, "Self-update is not configured in this build"},
      {"an http feed", settings("http://127.0.0.1:9/latest.json"),
       "the update feed must use HTTPS (got: http://127.0.0.1:9/latest.json)"},
      {"a redirect to http", settings(server_.url("/to-http")),
       "error following redirect for url (" + server_.url("/to-http") + ")"},
      {"a missing feed", settings(server_.url("/nothing")),
       "HTTP status client error (404 Not Found) for url (" + server_.url("/nothing") + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::block_on(check_for_update(c.settings)), std::unexpected(c.error));
  }
  // No case ended up at /latest.json, so the build without a key did not contact the feed even
  // though its endpoint was valid.
  EXPECT_EQ(feed_requests_, 0);
}

// The same file is fetched with and without an announced length. The reports must be one Started,
// at least one chunk and a Finished at the end, and the file has to lie in the executable's folder
// with the exact bytes.
TEST_F(SelfUpdateTest, DownloadReportsItsProgress) {
  for (const char* path : {"/quilm", "/quilm-chunked"}) {
    SCOPED_TRACE(path);
    std::vector<std::string> events;
    const auto file = download(offer(path), &events);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->parent_path(), app_dir_);
    EXPECT_EQ(testing::read_file(*file), new_bytes_);
    ASSERT_GE(events.size(), 3u);
    // Only the plain route sends a Content-Length; the chunked one has to report null instead of a
    // guessed number.
    const bool announced = std::string(path) == "/quilm";
    EXPECT_EQ(events.front(), announced ? "Started {\"contentLength\":" + std::to_string(new_bytes_.size()) + "}"
                                        : std::string("Started {\"contentLength\":null}"));
    EXPECT_EQ(events.back(), "Finished");
    std::size_t total = 0;
    // Skips the first and last reports, leaving the chunk reports. How the data is split is not
    // fixed, so only the sum of the lengths is compared with the file size.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      const auto data = nlohmann::json::parse(events[i].substr(events[i].find(' ') + 1));
      total += data.at("chunkLength").get<std::size_t>();
    }
    EXPECT_EQ(total, new_bytes_.size());
    // A finished download belongs to the caller, so it is removed here before the next round
    // downloads again.
    fs::remove(*file);
  }
}

// Covers a redirect to HTTP, a plain HTTP address, a missing file and a folder that cannot be
// written to. None of them may leave a file in the application folder.
TEST_F(SelfUpdateTest, DownloadRefusals) {
  EXPECT_EQ(download(offer("/to-http")),
            std::unexpected("error following redirect for url (" + server_.url("/to-http") + ")"));
  UpdateOffer plain = offer();
  plain.url = "http://127.0.0.1:9/quilm";
  EXPECT_EQ(download(plain),
            std::unexpected(std::string("the update download must use HTTPS (got: http://127.0.0.1:9/quilm)")));
  EXPECT_EQ(download(offer("/gone")).error(),
            "HTTP status client error (404 Not Found) for url (" + server_.url("/gone") + ")");
  // Calls download_update directly because the helper is bound to app_dir_. The empty listener
  // shows that a caller need not listen for progress. Only the start of the error is compared, so
  // further text from the system may follow it.
  const auto missing_folder = testing::block_on(download_update(offer(), app_dir_ / "missing", {}));
  ASSERT_FALSE(missing_folder);
  EXPECT_TRUE(missing_folder.error().starts_with("cannot write the update into " + (app_dir_ / "missing").string() +
                                                 ": No such file or directory"))
      << missing_folder.error();
  EXPECT_TRUE(leftovers().empty());
}

// An install consumes the download: afterwards the target holds the new bytes and nothing else
// lies in the folder. The mode must be 0755, whatever the replaced file had.
TEST_F(SelfUpdateTest, InstallReplacesTheExecutable) {
  const auto file = download(offer());
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(install_update(settings().pubkey, offer(), *file, target_));
  EXPECT_EQ(testing::read_file(target_), new_bytes_);
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  // The mask keeps the permission bits together with setuid, setgid and sticky, so none of those
  // three may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SelfUpdateTest, RefusedInstallKeepsTheOldExecutable) {
  std::string changed = new_bytes_;
  // One byte differs from the real build. The right key signs this copy, which gives a well-formed
  // signature that does not fit the downloaded bytes.
  changed[5] = 'x';
  testing::write_file(dir_ / "changed", changed);
  struct Case {
    const char* name;
    std::string pubkey;
    std::string signature;
    std::string error_start;
  };
  const Case cases[] = {
      {"another key's signature", settings().pubkey, base::base64_encode(other_key_.sign(new_build_)),
       "the update's signature was refused: the signature was made with another key"},
      {"a signature of other bytes", settings().pubkey, base::base64_encode(key_.sign(dir_ / "changed")),
       "the update's signature was refused: signature verification failed"},
      {"a signature that is not Base64", settings().pubkey, "not base64!", "the update's signature is not Base64"},
      {"a truncated signature", settings().pubkey, signature_.substr(0, 40),
       "the update's signature was refused: not a minisign signature"},
      {"no key", "", signature_, "Self-update is not configured in this build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case downloads afresh, because a refused install also removes the downloaded file, as
    // the leftovers check at the end of the loop shows.
    const auto file = download(offer());
    ASSERT_TRUE(file) << file.error();
    // The offer carries the case's signature while the file stays the valid build, so the refusal
    // depends on the signature or the key alone.
    const auto installed = install_update(c.pubkey, offer("/quilm", c.signature), *file, target_);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with(c.error_start)) << installed.error();
    EXPECT_EQ(testing::read_file(target_), old_bytes_);
    EXPECT_TRUE(leftovers().empty());
  }
}

// Walks through the plugin's states in order. An rid is unknown until a check has handed it out,
// and an install needs a completed download, so both are refused when called too early.
// download_and_install then does both steps for the same rid.
TEST_F(SelfUpdateTest, PluginChecksDownloadsAndInstalls) {
  SelfUpdater updater(settings());
  EXPECT_EQ(call(updater, "updater.download_and_install", {{"rid", 1}}),
            std::pair(false, std::string("unknown update")));
  const auto [checked, offer_json] = call(updater, "updater.check");
  ASSERT_TRUE(checked) << offer_json;
  const auto offered = nlohmann::json::parse(offer_json);
  EXPECT_EQ(offered.at("version"), "0.2.0");
  EXPECT_EQ(offered.at("currentVersion"), "0.1.6");
  const auto rid = offered.at("rid");
  EXPECT_EQ(call(updater, "updater.install", {{"rid", rid}}),
            std::pair(false, std::string("the update has not been downloaded")));
  EXPECT_EQ(call(updater, "updater.download_and_install", {{"rid", rid}}), std::pair(true, std::string("null")));
  EXPECT_EQ(testing::read_file(target_), new_bytes_);
  EXPECT_TRUE(leftovers().empty());
  // The plugin publishes progress as application events, each carrying the rid so the page can
  // tell which update it concerns. Finished has no data member at all.
  const auto events = events_->payloads();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(),
            nlohmann::json::parse(R"({"rid":)" + rid.dump() + R"(,"event":"Started","data":{"contentLength":)" +
                                  std::to_string(new_bytes_.size()) + "}}"));
  EXPECT_EQ(events.back(), nlohmann::json::parse(R"({"rid":)" + rid.dump() + R"(,"event":"Finished"})"));

  feed_body_ = feed("0.1.6", server_.url("/quilm"), signature_);
  // Being up to date is a success whose value is JSON null, not a rejection.
  EXPECT_EQ(call(updater, "updater.check"), std::pair(true, std::string("null")));
}

// With an empty target there is no file to replace. The install is handed to the callback with the
// rid and the version, still resolves for the page, and leaves the executable's bytes alone. The
// download itself runs as usual.
TEST_F(SelfUpdateTest, PluginWithoutTargetRecordsTheInstall) {
  SelfUpdateSettings no_target = settings();
  no_target.target.clear();
  std::vector<std::string> recorded;
  SelfUpdater updater(no_target, [&](std::string_view op, const nlohmann::json& args) {
    recorded.push_back(std::string(op) + " " + args.dump());
  });
  const auto rid = nlohmann::json::parse(call(updater, "updater.check").second).at("rid");
  EXPECT_EQ(call(updater, "updater.download", {{"rid", rid}}), std::pair(true, std::string("null")));
  EXPECT_EQ(call(updater, "updater.install", {{"rid", rid}}), std::pair(true, std::string("null")));
  EXPECT_EQ(recorded, std::vector<std::string>{"updater.install {\"rid\":" + rid.dump() + ",\"version\":\"0.2.0\"}"});
  EXPECT_EQ(testing::read_file(target_), old_bytes_);
}

// The restart starts the file now at the executable's path, not the old build it replaced.
TEST(SelfReplace, RelaunchesIntoTheNewBuild) {
  testing::TempDir dir;
  testing::MinisignKey key(dir / "keys");
  const fs::path app = dir / "app";
  const fs::path state = dir / "state";
  fs::create_directories(app);
  fs::create_directories(state);
  fs::copy_file(testing::built_program("tests/quilm_self_replace_fixture"), app / "quilm");
  // The new build is a shell script that writes its first argument into the state folder. The
  // result therefore shows both that the new file was started and that it was given the old
  // process's arguments.
  const std::string new_build = "#!/bin/sh\necho \"new build: $1\" > \"$1/result\"\n";
  testing::write_file(state / "new", new_build);
  testing::write_file(state / "signature", base::base64_encode(key.sign(state / "new")));
  testing::write_file(state / "pubkey", base::base64_encode(key.public_key_text()));

  const auto run = testing::run_process({(app / "quilm").string(), state.string()});
  // The fixture returns 1 if relaunch comes back to it, so 0 means that the restart went through.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The new instance may still be running when the old process has ended, so the result is polled
  // for, 200 times 50 ms or about ten seconds at most.
  for (int i = 0; i < 200 && !fs::exists(state / "result"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The shell creates the file before echo writes to it, so its existence alone does not mean that
  // the text is complete.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(testing::read_file(state / "result"), "new build: " + state.string() + "\n");
  EXPECT_EQ(testing::read_file(app / "quilm"), new_build);
  struct stat st {};
  ASSERT_EQ(::stat((app / "quilm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Only the executable itself is left in its folder; the fixture's downloaded copy is gone after
  // the install.
  EXPECT_EQ(std::distance(fs::directory_iterator(app), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quilm::shell
