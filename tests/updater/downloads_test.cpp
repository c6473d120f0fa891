/*
 * Runs downloads to a temp file and to memory against scripted HTTPS sources, then checks how temp
 * paths are named and how leftover ones are cleared. The fixture registers bodies around a small
 * cap and builds one client; each download test blocks on the call and compares the error text
 * exactly, so the wording is part of what is fixed here. A finished file download is owned by the
 * returned value, and the file's life on disk is checked through that value. The temp path tests
 * point TMPDIR at their own folder first, because both naming and clearing work from it.
 */
#include "updater/downloads.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "updater/update_sources.h"

namespace quilm::updater {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;
using quilm::testing::block_on;

// The first text receives the transport error and the second the announced length, so a header of
// 3000001 gives "announced 3000001 bytes".
constexpr DownloadTexts kTexts{"sending failed: {}", "announced {} bytes", "grew past the cap"};
// Streamed bodies against a small cap: the same code that holds the engine's 500,000,000 bytes.
constexpr std::uint64_t kCap = 3'000'000;
constexpr DownloadLimits kLimits{.cap = kCap};

class DownloadsTest : public ::testing::Test {
 protected:
  DownloadsTest() {
    // These two differ by one byte and fix the cap as inclusive: 3,000,000 bytes pass and
    // 3,000,001 fail.
    sources.set_file("at-cap", {.generated = kCap});
    sources.set_file("over-cap", {.generated = kCap + 1});
    // The body is one byte and would fit, so a refusal here can only come from the announced
    // length.
    sources.set_file("announced-over", {.body = "x", .announced = kCap + 1});
  }
  std::string url(const std::string& name) { return std::string(kGitHubAssets) + "/files/" + name; }

  // Members are destroyed in reverse order: the client goes before the sources it talks to, and
  // the folder goes last.
  testing::TempDir dir;
  UpdateSources sources;
  http::Client client = *http::Client::build({.redirects = http::RedirectPolicy::https_only()});
};

TEST_F(DownloadsTest, TempFilesHoldAtMostTheCap) {
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {"at-cap", "(success)"},
      {"over-cap", "grew past the cap"},
      {"announced-over", "announced 3000001 bytes"},
      {"missing", "sending failed: HTTP status client error (404 Not Found) for url (" + url("missing") + ")"},
  };
  for (const auto& c : cases) {
    const fs::path temp = dir / ("dl-" + c.file);
    auto done = block_on(download_to_temp_file(client, url(c.file), temp, kTexts, kLimits));
    EXPECT_EQ(done ? "(success)" : done.error(), c.message) << c.file;
    // A failed download must leave nothing at the path, so the file exists exactly when there is a
    // value.
    EXPECT_EQ(fs::exists(temp), done.has_value()) << c.file;
    if (!done) continue;
    EXPECT_EQ(fs::file_size(temp), kCap);
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file lives as long as its owner, whichever way the engine leaves.
    done = std::unexpected("dropped");
    EXPECT_FALSE(fs::exists(temp));
  }

  // The name is new or nothing is written.
  testing::write_file(dir / "taken", "kept");
  // Error 17 is EEXIST. Reading the old content back shows that the refusal came before any
  // truncation.
  auto taken = block_on(download_to_temp_file(client, url("at-cap"), dir / "taken", kTexts, kLimits));
  EXPECT_EQ(taken.error(), "Create temp file failed: File exists (os error 17)");
  EXPECT_EQ(testing::read_file(dir / "taken"), "kept");
}

// No total time: a body that keeps moving finishes, one that stops for the stall limit fails, and so
// does one that averages under 1 KiB/s over the slow window, in a file or in memory.
TEST_F(DownloadsTest, DownloadsEndOnAStall) {
  const std::string body(32, 'b');
  // Eight pieces at 60 ms finish well inside the 1.2 s window, so the low rate of about 67 bytes a
  // second is not held against this body.
  sources.set_file("trickle", {.body = body, .pace = std::chrono::milliseconds(60), .piece = 4});  // 0.48 s
  sources.set_file("stalls", {.body = body, .stall_after = 10});
  // Each 150 ms gap is shorter than the 250 ms stall limit, so only the slow window can end this
  // one: about 8 bytes arrive in 1.2 s, where 1 KiB/s would need some 1,200.
  sources.set_file("drips", {.body = body, .pace = std::chrono::milliseconds(150), .piece = 1});  // 4.8 s
  const DownloadLimits limits{
      .cap = kCap, .stall = std::chrono::milliseconds(250), .slow_window = std::chrono::milliseconds(1200)};
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {"trickle", "(success)"},
      {"stalls", "Download stalled: no data for 0.25 seconds"},
      {"drips", "Download too slow: under 1 KiB/s for 1.2 seconds"},
  };
  for (const auto& c : cases) {
    const fs::path temp = dir / ("dl-" + c.file);
    auto done = block_on(download_to_temp_file(client, url(c.file), temp, kTexts, limits));
    EXPECT_EQ(done ? "(success)" : done.error(), c.message) << c.file;
    EXPECT_EQ(fs::exists(temp), done.has_value()) << c.file;
    if (done) {
      EXPECT_EQ(testing::read_file(temp), body);
    }
    // The in-memory path must end the same way. If the body differs, the body itself becomes the
    // compared text, so the failure output shows it.
    auto in_memory = block_on(download_to_memory(client, url(c.file), kTexts, limits));
    EXPECT_EQ(in_memory ? (*in_memory == body ? "(success)" : *in_memory) : in_memory.error(), c.message) << c.file;
  }
}

TEST_F(DownloadsTest, BodiesInMemoryHoldAtMostTheCap) {
  auto at_cap = block_on(download_to_memory(client, url("at-cap"), kTexts, kLimits));
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(at_cap->size(), kCap);
  EXPECT_EQ(block_on(download_to_memory(client, url("over-cap"), kTexts, kLimits)).error(), "grew past the cap");
  EXPECT_EQ(block_on(download_to_memory(client, url("announced-over"), kTexts, kLimits)).error(),
            "announced 3000001 bytes");
  // The status is not looked at here: an error page is a body like any other.
  EXPECT_EQ(*block_on(download_to_memory(client, url("missing"), kTexts, kLimits)), "<html>Not Found</html>");
}

TEST(TempPaths, AFreshUuidUnderTmpdir) {
  testing::TempDir dir;
  testing::ScopedEnv tmpdir("TMPDIR", dir.path().string());
  const fs::path a = new_temp_path("quilm-fivem-", ".tar.xz");
  const fs::path b = new_temp_path("quilm-fivem-", ".tar.xz");
  EXPECT_EQ(a.parent_path(), dir.path());
  EXPECT_NE(a, b);
  const std::string name = a.filename();
  EXPECT_TRUE(name.starts_with("quilm-fivem-") && name.ends_with(".tar.xz")) << name;
  // 36 is the length of a UUID written with hyphens, so the whole name has 12 + 36 + 7 = 55
  // characters.
  EXPECT_EQ(name.size(), std::string("quilm-fivem-").size() + 36 + std::string(".tar.xz").size());
}

// At start-up: this user's downloads that no engine holds go; everything else stays.
TEST(StaleTempDownloads, OnlyUnheldFilesOfOursGo) {
  testing::TempDir dir;
  testing::ScopedEnv tmpdir("TMPDIR", dir.path().string());
  testing::TempDir outside;
  testing::write_file(outside / "target", "not ours to remove");
  const fs::path held = dir / "quilm-gh-held";
  testing::write_file(held, "an engine is writing this");
  // A flock lock belongs to this open file description, so a second open of the file conflicts
  // with it even within one process. The descriptor must stay open until the checks are done, or
  // the file would count as unheld.
  const int held_fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held_fd, 0);
  ASSERT_EQ(::flock(held_fd, LOCK_EX), 0);
  const struct {
    std::string name;
    // Creates the entry at the given path. The held case does nothing, since its file was written
    // and locked above.
    std::function<void(const fs::path&)> make;
    bool removed;
  } cases[] = {
      {"quilm-fivem-1b2c.tar.xz", [](const fs::path& p) { testing::write_file(p, "killed download"); }, true},
      {"quilm-gh-3d4e", [](const fs::path& p) { testing::write_file(p, "killed download"); }, true},
      {"quilm-gh-held", [](const fs::path&) {}, false},
      {"quilm-gh-link", [&](const fs::path& p) { fs::create_symlink(outside / "target", p); }, false},
      {"quilm-gh-folder", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"quilm-other-5f6a", [](const fs::path& p) { testing::write_file(p, "another program's"); }, false},
      {"notes.txt", [](const fs::path& p) { testing::write_file(p, "unrelated"); }, false},
  };
  for (const auto& c : cases) c.make(dir / c.name);
  // Another account's file, where this one may hand a file over (root).
  const fs::path theirs = dir / "quilm-gh-theirs";
  testing::write_file(theirs, "another account's download");
  // Without the privilege to change owners this fails and the file stays ours and unheld, so it is
  // then expected to be removed.
  const bool handed_over = ::chown(theirs.c_str(), 65534, 65534) == 0;
  remove_stale_temp_downloads();
  EXPECT_EQ(fs::exists(theirs), handed_over);
  // symlink_status looks at the link itself; following it would report on the target outside
  // instead.
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed) << c.name;
  EXPECT_EQ(testing::read_file(outside / "target"), "not ours to remove");
  ::close(held_fd);
}

}  // namespace
}  // namespace quilm::updater
