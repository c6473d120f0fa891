// One launcher per data folder, with real quilm-headless processes.
#include "app/data_lock.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shell/relaunch.h"
#include "support/headless_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quilm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

Env home_env(const fs::path& home) {
  return {{"HOME", home.string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()}};
}

fs::path data_folder(const fs::path& home) { return home / "data" / "com.cindermoorex.quilm"; }

std::string lock_holder(const fs::path& home) { return testing::read_file(data_folder(home) / kLockFileName); }

// The names in `folder` that were opened, created, removed, renamed or changed in their attributes
// while it lives.
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CREATE | IN_DELETE | IN_MOVE | IN_ATTRIB);
  }
  ~FolderWatch() { ::close(fd_); }
  std::set<std::string> names() const {
    std::set<std::string> seen;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if (event->len > 0) seen.insert(event->name);
        p += sizeof(inotify_event) + event->len;
      }
    }
    return seen;
  }

 private:
  int fd_;
};

// A second launcher on a data folder in use ends at once with the holder's pid, and opens nothing there
// but the lock file: no database, no migration, no keeper. The first goes on answering.
TEST(DataFolderLock, SecondLauncherIsRefusedAndChangesNothing) {
  testing::TempDir home;
  testing::HeadlessProcess first({}, home_env(home.path()));
  ASSERT_TRUE(first.started());
  ASSERT_EQ(first.ipc("set_local_credential", {{"username", "ada"}, {"password", "pw"}})["ok"], true);
  EXPECT_EQ(lock_holder(home.path()), fmt::format("{}\n", first.pid()));

  testing::ProcessOptions options;
  options.env = home_env(home.path());
  options.env["QUILM_HEADLESS_TOKEN"] = "second";
  options.timeout = 20s;
  const FolderWatch watch(data_folder(home.path()));
  const auto second = testing::run_process({testing::built_program("quilm-headless"), "--listen", "127.0.0.1:0"}, options);
  const auto touched = watch.names();

  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, fmt::format("QUILM is already running for this data folder (pid {})\n", first.pid()));
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(touched, std::set<std::string>{kLockFileName});
  EXPECT_EQ(lock_holder(home.path()), fmt::format("{}\n", first.pid()));
  EXPECT_EQ(first.ipc("has_local_credential", nlohmann::json::object()), (nlohmann::json{{"ok", true}, {"value", true}}));
}

// Who may start beside or after a launcher: another data folder at once; the same folder once the holder
// is gone, however it ended (a killed holder leaves its lock file behind); a restart of the program by
// itself waits for the holder instead of being refused.
TEST(DataFolderLock, WhenAnotherLauncherStarts) {
  const struct {
    const char* name;
    bool other_folder;
    bool kill_holder_first;
    bool relaunched;
  } cases[] = {
      {"another data folder", true, false, false},
      {"after the holder was killed", false, true, false},
      {"a restart waits for the holder", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home, other;
    auto holder = std::make_unique<testing::HeadlessProcess>(std::vector<std::string>{}, home_env(home.path()));
    ASSERT_TRUE(holder->started());
    const int holder_pid = holder->pid();
    if (c.kill_holder_first) holder.reset();

    const fs::path& next_home = c.other_folder ? other.path() : home.path();
    Env env = home_env(next_home);
    if (c.relaunched) env[shell::kRelaunchVariable] = "1";
    if (!c.relaunched) {
      testing::HeadlessProcess next({}, env);
      EXPECT_TRUE(next.started());
      EXPECT_EQ(lock_holder(next_home), fmt::format("{}\n", next.pid()));
      continue;
    }
    // Still waiting while the holder runs: neither refused nor started.
    testing::ProcessOptions options;
    options.env = env;
    options.env["QUILM_HEADLESS_TOKEN"] = "next";
    options.timeout = 1500ms;
    testing::RunningProgram next({testing::built_program("quilm-headless"), "--listen", "127.0.0.1:0"}, options);
    EXPECT_EQ(next.first_line(), "");
    EXPECT_TRUE(testing::process_alive(next.pid()));
    EXPECT_EQ(lock_holder(next_home), fmt::format("{}\n", holder_pid));
    EXPECT_EQ(holder->ipc("has_local_credential", nlohmann::json::object())["ok"], true);
    holder.reset();
    const std::string expected = fmt::format("{}\n", next.pid());
    for (int i = 0; i < 300 && lock_holder(next_home) != expected; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(lock_holder(next_home), expected);
  }
}

// The restart after a self-update: the new instance waits until the old one has let go of the data folder.
// The old instance's end is held back by a process that shares its lock until STATE/release appears.
TEST(DataFolderLock, RelaunchTakesTheLockOnceTheOldInstanceEnds) {
  testing::TempDir state;
  const auto first = testing::run_process({testing::built_program("tests/quilm_relaunch_lock_fixture"),
                                           state.path().string()});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string old_pid = testing::read_file(state / "first");
  ASSERT_FALSE(old_pid.empty());

  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(state / "result"));  // waiting, not refused
  EXPECT_EQ(testing::read_file(state / kLockFileName), old_pid + "\n");

  testing::write_file(state / "release", "");
  for (int i = 0; i < 300 && !fs::exists(state / "result"); ++i) std::this_thread::sleep_for(50ms);
  const std::string result = testing::read_file(state / "result");
  EXPECT_TRUE(result.starts_with("locked by ")) << result;
  EXPECT_TRUE(result.ends_with("; mark taken")) << result;
  EXPECT_NE(result, "locked by " + old_pid + "; mark taken");
  EXPECT_EQ(testing::read_file(state / kLockFileName), result.substr(10, result.find(';') - 10) + "\n");
}

}  // namespace
}  // namespace quilm::app
