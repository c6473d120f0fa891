#include "updater/downloads.h"

#include <sys/stat.h>

#include <filesystem>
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

constexpr DownloadTexts kTexts{"sending failed: {}", "announced {} bytes", "grew past the cap"};
// Streamed bodies against a small cap: the same code that holds the engine's 500,000,000 bytes.
constexpr std::uint64_t kCap = 3'000'000;

class DownloadsTest : public ::testing::Test {
 protected:
  DownloadsTest() {
    sources.set_file("at-cap", {.generated = kCap});
    sources.set_file("over-cap", {.generated = kCap + 1});
    sources.set_file("announced-over", {.body = "x", .announced = kCap + 1});
  }
  std::string url(const std::string& name) { return std::string(kGitHubAssets) + "/files/" + name; }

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
    auto done = block_on(download_to_temp_file(client, url(c.file), temp, kTexts, kCap));
    EXPECT_EQ(done ? "(success)" : done.error(), c.message) << c.file;
    EXPECT_EQ(fs::exists(temp), done.has_value()) << c.file;
  }
  EXPECT_EQ(fs::file_size(dir / "dl-at-cap"), kCap);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "dl-at-cap").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The name is new or nothing is written.
  testing::write_file(dir / "taken", "kept");
  auto taken = block_on(download_to_temp_file(client, url("at-cap"), dir / "taken", kTexts, kCap));
  EXPECT_EQ(taken.error(), "Create temp file failed: File exists (os error 17)");
  EXPECT_EQ(testing::read_file(dir / "taken"), "kept");
}

TEST_F(DownloadsTest, BodiesInMemoryHoldAtMostTheCap) {
  auto at_cap = block_on(download_to_memory(client, url("at-cap"), kTexts, kCap));
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(at_cap->size(), kCap);
  EXPECT_EQ(block_on(download_to_memory(client, url("over-cap"), kTexts, kCap)).error(), "grew past the cap");
  EXPECT_EQ(block_on(download_to_memory(client, url("announced-over"), kTexts, kCap)).error(), "announced 3000001 bytes");
  // The status is not looked at here: an error page is a body like any other.
  EXPECT_EQ(*block_on(download_to_memory(client, url("missing"), kTexts, kCap)), "<html>Not Found</html>");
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
  EXPECT_EQ(name.size(), std::string("quilm-fivem-").size() + 36 + std::string(".tar.xz").size());
}

}  // namespace
}  // namespace quilm::updater
