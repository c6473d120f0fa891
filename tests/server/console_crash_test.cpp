// Crash safety of the console store: the process capturing a server's console is killed with SIGKILL while
// the server is still printing; the database it leaves behind is whole and holds every line the capturing
// side had acknowledged (written to a side pipe once its insert had returned).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/sqlite.h"
#include "server/launch.h"
#include "server/launch_fixtures.h"
#include "server/local_runs.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

extern char** environ;

namespace quilm::server {
namespace {

using namespace std::chrono_literals;

constexpr int kLinesPrinted = 1000000;
constexpr std::size_t kAcksBeforeKill = 400;

// The lines acknowledged on `fd`, read until it ends or `stop` holds; a last line without its line feed
// was cut by the kill and is no acknowledgement.
class AckReader {
 public:
  explicit AckReader(int fd) : fd_(fd) {}

  // Reads until `count` lines have been acknowledged, the pipe ends or the time is up.
  void read_until(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (lines_.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (!read_some()) return;
    }
  }
  void read_to_end() {
    while (read_some()) {
    }
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  bool read_some() {
    char buffer[4096];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    for (auto lf = pending_.find('\n'); lf != std::string::npos; lf = pending_.find('\n')) {
      lines_.push_back(nlohmann::json::parse(pending_.substr(0, lf)).get<std::string>());
      pending_.erase(0, lf + 1);
    }
    return true;
  }

  int fd_;
  std::string pending_;
  std::vector<std::string> lines_;
};

pid_t start_capture(const std::string& data_dir, int ack_fd) {
  const std::vector<std::string> argv = {testing::built_program("tests/quilm_capture_probe"), data_dir,
                                         testing::built_program("tests/quilm_fixture_server"),
                                         std::to_string(kLinesPrinted)};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ack_fd, 3);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

TEST(ConsoleStoreCrash, KilledCaptureLeavesAWholeDatabaseWithEveryAcknowledgedLine) {
  testing::TempDir data;
  int ack[2];
  ASSERT_EQ(pipe2(ack, O_CLOEXEC), 0);
  const pid_t capture = start_capture(data.path().string(), ack[1]);
  close(ack[1]);
  ASSERT_GT(capture, 0);

  AckReader acks(ack[0]);
  acks.read_until(kAcksBeforeKill, 60s);
  ASSERT_EQ(kill(capture, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(capture, &status, 0), capture);
  acks.read_to_end();
  close(ack[0]);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the capture ended before the kill";
  ASSERT_GE(acks.lines().size(), kAcksBeforeKill);

  auto conn = db::Connection::open((data.path() / db::kDatabaseFileName).string());
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_EQ(conn->query_value<std::string>("PRAGMA integrity_check").value(), "ok");

  auto st = conn->prepare("SELECT message FROM server_logs WHERE server_id = 'crash-srv'");
  ASSERT_TRUE(st.has_value());
  auto rows = st->query_all([](const db::Statement& s) { return s.get<std::string>(0); });
  ASSERT_TRUE(rows.has_value());
  std::set<std::string> stored;
  for (const auto& row : *rows) {
    ASSERT_TRUE(row.has_value());
    stored.insert(*row);
  }
  EXPECT_LT(stored.size(), static_cast<std::size_t>(kLinesPrinted)) << "the kill came after the last line";
  for (const auto& line : acks.lines()) EXPECT_TRUE(stored.contains(line)) << line << " was acknowledged";

  // The server printed on under its keeper: the next launcher takes it over and ends it.
  ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
  adopt_running_servers();
  EXPECT_TRUE(testing::run_on_runtime(stop_process("crash-srv")).has_value());
}

}  // namespace
}  // namespace quilm::server
