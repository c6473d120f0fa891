/*
 * Starts real child processes and checks what they receive, what they print and how they end. Most
 * children are a fixture program whose arguments choose its behaviour; the rest are shell commands
 * or a wrapper script. Coroutines such as run_program and async_wait run on the core runtime while
 * the test thread blocks on a future, whereas spawn returns a Child that the test polls and
 * signals itself. Where timing matters, a test first waits for a sign from the child, such as a
 * printed line or a file, before it goes on.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <list>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "support/scoped_env.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quilm::platform {
namespace {

using namespace std::chrono_literals;

std::string fixture() { return testing::built_program("tests/quilm_fixture_server"); }

// Starts the coroutine on a strand of its own and blocks the calling thread on the future. An
// exception that leaves the task is rethrown here by get().
template <typename T>
T run_on_runtime(boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(core::new_strand(), std::move(task), boost::asio::use_future);
  if (future.wait_for(30s) != std::future_status::ready) ADD_FAILURE() << "task did not finish";
  return future.get();
}

// On an error the test fails and an empty output is returned, so the caller's comparisons can
// still run.
ProgramOutput run_ok(SpawnOptions options) {
  auto result = run_on_runtime(run_program(std::move(options)));
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  return result ? *result : ProgramOutput{};
}

// Polls the non-blocking exit test until the child has exited or the time is up.
std::optional<ExitStatus> wait_exit(Child& child, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Two layers: the outer one says whether the test itself worked, the inner one is empty while
    // the child runs. A failed test ends the polling with the same empty result as a timeout.
    auto tested = child.try_wait();
    if (!tested) return std::nullopt;
    if (*tested) return *tested;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

TEST(Process, RunProgramCollectsOutputsAndExitCode) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int code;
  };
  // 100000 bytes exceed the usual 64 KiB pipe buffer on Linux, so that child can finish only if
  // its output is read while it runs. The last case shows that empty and quoted arguments arrive
  // unchanged, with no shell in between.
  const Case cases[] = {
      {{"--out", "hello", "--err", "oops", "--exit", "0"}, "hello\n", "oops\n", 0},
      {{"--err", "bad", "--exit", "3"}, "", "bad\n", 3},
      {{"--long", "100000"}, std::string(100000, 'x') + "\n", "", 0},
      {{"--args", "a b", "", "'q'"}, fixture() + "\n--args\na b\n\n'q'\n", "", 0},
  };
  for (const auto& c : cases) {
    auto output = run_ok({fixture(), c.args});
    EXPECT_EQ(output.out, c.out);
    EXPECT_EQ(output.err, c.err);
    EXPECT_EQ(output.status.code, c.code);
  }
}

TEST(Process, RunProgramHandsOnLinesAsPrinted) {
  const std::string x999(999, 'x');
  struct Case {
    const char* name;
    std::string printed;
    bool to_stderr;
    std::vector<std::string> lines;
  };
  // A line is cut at 1000 bytes and its rest dropped: of 1500 "y" and a "z", 1000 "y" remain. A
  // character is kept whole or not at all: 999 + 2 bytes is too long, 998 + 2 just fits. A bad
  // byte becomes a three-byte replacement character, so 999 + 3 does not fit either. Lines of
  // nothing but white space are not handed on.
  const Case cases[] = {
      {"line feeds", "one\ntwo\n", false, {"one", "two"}},
      {"an unfinished last line", "a\r\nb", false, {"a", "b"}},
      {"progress rewritten with carriage returns", "p: 10\rp: 55\rdone\n", false, {"p: 10", "p: 55", "done"}},
      {"blank lines", "\n\n \t\r\r\nx\n   ", false, {"x"}},
      {"standard error", "oops\n", true, {"oops"}},
      {"bytes that are not UTF-8", "\xFFok\n", false, {"\xEF\xBF\xBDok"}},
      {"a long line", std::string(1500, 'y') + "z\nend\n", false, {std::string(1000, 'y'), "end"}},
      {"a character across the limit", x999 + "\xC3\xA9\n", false, {x999}},
      {"a character up to the limit", x999.substr(1) + "\xC3\xA9\n", false, {x999.substr(1) + "\xC3\xA9"}},
      {"a bad byte at the limit", x999 + "\xFF\n", false, {x999}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> heard;
    // The second "sh" becomes $0 of the script, which puts the text into $1. The '%s' format
    // prints it without reading escapes or adding a line feed.
    SpawnOptions options{"sh", {"-c", c.to_stderr ? "printf '%s' \"$1\" >&2" : "printf '%s' \"$1\"", "sh", c.printed}};
    // The callback fills a local by reference; that works because run_on_runtime returns only
    // after the task has ended.
    auto output = run_on_runtime(run_program(std::move(options), [&](std::string_view line) { heard.emplace_back(line); }));
    ASSERT_TRUE(output.has_value()) << c.name;
    EXPECT_EQ(heard, c.lines) << c.name;
    // Collected as printed.
    EXPECT_EQ(c.to_stderr ? output->err : output->out, c.printed) << c.name;
  }
}

TEST(Process, WorkingFolderAndPathSearch) {
  testing::TempDir dir;
  auto output = run_ok({fixture(), {"--cwd"}, dir.path()});
  // canonical resolves symbolic links, because the working folder a process reports has them
  // resolved as well.
  EXPECT_EQ(output.out, std::filesystem::canonical(dir.path()).string() + "\n");

  // A program without a slash is found on PATH.
  auto echo = run_ok({"sh", {"-c", "echo $0", "found"}});
  EXPECT_EQ(echo.out, "found\n");

  // A relative program with a slash is taken relative to the working folder.
  std::filesystem::copy_file(fixture(), dir / "srv");
  // "./srv" exists only in the temporary folder, so it can be found only after the change of
  // folder.
  auto relative = run_ok({"./srv", {"--out", "here"}, dir.path()});
  EXPECT_EQ(relative.out, "here\n");
}

TEST(Process, SpawnFailuresCarryTheOsError) {
  testing::TempDir dir;
  const std::pair<SpawnOptions, int> cases[] = {
      {{"quilm-no-such-program-xyz", {}}, ENOENT},
      {{fixture(), {}, dir / "missing"}, ENOENT},
      {{dir.path().string(), {}}, EACCES},
  };
  for (const auto& [options, code] : cases) {
    // A failure to enter the folder or to execute the program comes back from spawn itself, not
    // later as an exit code. Executing a folder gives EACCES.
    auto child = spawn(options);
    ASSERT_FALSE(child.has_value()) << options.program;
    EXPECT_EQ(child.error().value(), code) << options.program;
  }
}

TEST(Process, OnlyStandardDescriptorsReachTheChild) {
  // A descriptor without close-on-exec in the parent must not leak into the child.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto output = run_ok({fixture(), {"--fds"}});
  // Closed only after the child has ended, so the descriptor was open in the parent during the
  // spawn.
  close(leaky);
  EXPECT_EQ(output.out, "0 1 2\n");
}

TEST(Process, ExitTestAndSignals) {
  // A running child reads as running; SIGTERM ends it; a later signal is refused.
  auto child = spawn({fixture(), {"--sleep-ms", "20000"}});
  ASSERT_TRUE(child.has_value());
  EXPECT_GT(child->pid(), 0);
  auto first = child->try_wait();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  ASSERT_TRUE(child->terminate().has_value());
  auto status = wait_exit(*child, 5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_FALSE(status->code.has_value());
  // wait_exit has reaped the child, and the system may give its process id to another process. The
  // signal must therefore be refused instead of sent to that number.
  auto again = child->kill();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().value(), ESRCH);

  // A child that ignores SIGTERM keeps running until SIGKILL.
  auto stubborn = spawn({fixture(), {"--ignore-term", "--out", "ready", "--sleep-ms", "20000"}});
  ASSERT_TRUE(stubborn.has_value());
  auto out = stubborn->take_stdout();
  char buf[16];
  ASSERT_GT(read(out.get(), buf, sizeof buf), 0);  // signal disposition is set before "ready"
  ASSERT_TRUE(stubborn->terminate().has_value());
  // Here the timeout is the expected result: the child survives SIGTERM for the whole half second.
  EXPECT_FALSE(wait_exit(*stubborn, 500ms).has_value());
  ASSERT_TRUE(stubborn->kill().has_value());
  auto killed = wait_exit(*stubborn, 5s);
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->signal, SIGKILL);
}

TEST(Process, AsyncWaitDoesNotHoldAWorker) {
  // More concurrent waits than there are runtime workers, all finishing together.
  std::vector<std::future<std::expected<ExitStatus, std::error_code>>> waits;
  std::vector<std::shared_ptr<Child>> children;
  for (int i = 0; i < 40; ++i) {
    // The exit codes differ between neighbours (child 8 ends with 1, child 9 with 2), so a status
    // delivered to the wrong wait would show.
    auto child = spawn({fixture(), {"--sleep-ms", "600", "--exit", std::to_string(i % 7)}, std::nullopt, false});
    ASSERT_TRUE(child.has_value());
    // The vector and the coroutine share ownership, so the Child outlives its wait whichever of
    // them lets go first.
    auto shared = std::make_shared<Child>(std::move(*child));
    children.push_back(shared);
    waits.push_back(boost::asio::co_spawn(
        core::new_strand(),
        [shared]() -> boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> { co_return co_await shared->async_wait(); },
        boost::asio::use_future));
  }
  // The bound is for the waits: spawning is slow in sanitizer builds on a busy machine.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(waits[i].wait_for(20s), std::future_status::ready);
    auto status = waits[i].get();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, i % 7);
  }
  // The children sleep side by side from their own spawn, so this time covers only what is left of
  // the sleeps and the delivery of 40 results.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Process, ReleasedChildIsReapedNotKilled) {
  testing::TempDir dir;
  // Copied out because the Child is destroyed at the end of the block, while the process is still
  // in its sleep of 0.3 seconds.
  pid_t pid;
  {
    auto child = spawn({"sh", {"-c", "sleep 0.3; echo done > " + (dir / "mark").string()}, std::nullopt, false});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  // It keeps running after release, finishes its work, and does not stay a zombie.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Goes on until the mark exists and the /proc entry is gone. A zombie keeps its entry until it
  // is reaped, so the entry's absence proves the reaping.
  while (std::chrono::steady_clock::now() < deadline &&
         (std::filesystem::exists("/proc/" + std::to_string(pid)) || !std::filesystem::exists(dir / "mark"))) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "mark"));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

// The first line a child writes on its standard output (bounded wait).
std::string first_line(const UniqueFd& fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  char c;
  while (std::chrono::steady_clock::now() < deadline && read(fd.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

TEST(ProcessGroup, SignalsReachTheWholeGroupWhileItsLeaderWaitsUnreaped) {
  // A start script that runs the game as its child; the game ignores SIGTERM or not.
  for (bool ignores_term : {true, false}) {
    std::vector<std::string> args = {fixture(), "--pid", "--sleep-ms", "20000"};
    // Inserted behind the program path, which has to stay the script's first argument.
    if (ignores_term) args.insert(args.begin() + 1, "--ignore-term");
    auto leader = spawn({testing::fixture_file("start_wrapper.sh"), args, std::nullopt, true, true});
    ASSERT_TRUE(leader.has_value());
    auto out = leader->take_stdout();
    // Reading the id also waits until the game is up, so the signal below finds both processes in
    // the group.
    const pid_t game = std::stoi(first_line(out));
    EXPECT_EQ(getpgid(leader->pid()), leader->pid());
    EXPECT_EQ(getpgid(game), leader->pid());

    ASSERT_TRUE(leader->terminate().has_value());
    if (ignores_term) {
      // The script is gone, the game is not: the leader stays unreaped and the child counts as running.
      std::this_thread::sleep_for(500ms);
      auto tested = leader->try_wait();
      ASSERT_TRUE(tested.has_value());
      EXPECT_FALSE(tested->has_value());
      // Not alive and yet listed in /proc: the leader is a zombie. While it stays unreaped its
      // process id, which is also the group id, cannot be reused, so a later signal still reaches
      // the right group.
      EXPECT_FALSE(testing::process_alive(leader->pid()));
      EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(leader->pid())));
      EXPECT_TRUE(testing::process_alive(game));
      ASSERT_TRUE(leader->kill().has_value());
    }
    auto status = wait_exit(*leader, 5s);
    ASSERT_TRUE(status.has_value()) << ignores_term;
    // Even in the pass that needed kill(), the status is that of the leader, which the earlier
    // SIGTERM had already ended.
    EXPECT_EQ(status->signal, SIGTERM);  // how the script itself ended
    EXPECT_FALSE(testing::process_alive(game)) << ignores_term;
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(leader->pid())));
  }
}

TEST(ProcessGroup, OnlyAGroupLeaderLeavesATerminalInput) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // ptsname returns a pointer to a static buffer, so the name is copied at once.
  const std::string terminal = ptsname(master);
  UniqueFd pty(open(terminal.c_str(), O_RDWR | O_NOCTTY));
  testing::TempDir dir;
  testing::write_file(dir / "input", "");
  UniqueFd file(open((dir / "input").c_str(), O_RDONLY));
  struct Case {
    int input;
    bool own_group;
    std::string seen;
  };
  // Only a terminal together with a group of its own is replaced. A process outside the foreground
  // group is stopped by SIGTTIN when it reads from its controlling terminal; a plain file has no
  // such rule and stays in place.
  const Case cases[] = {
      {pty.get(), true, "/dev/null"},
      {pty.get(), false, terminal},
      {file.get(), true, (dir / "input").string()},
  };
  // Standard input belongs to the whole test process, so it is duplicated here and put back after
  // the loop.
  UniqueFd saved(dup(STDIN_FILENO));
  for (const auto& c : cases) {
    // Has to come before the spawn, because the child takes its input from the parent's descriptor
    // 0.
    dup2(c.input, STDIN_FILENO);
    auto child = spawn({fixture(), {"--stdin"}, std::nullopt, true, c.own_group});
    ASSERT_TRUE(child.has_value());
    auto out = child->take_stdout();
    EXPECT_EQ(first_line(out), c.seen) << c.seen;
    EXPECT_TRUE(wait_exit(*child, 5s).has_value());
  }
  dup2(saved.get(), STDIN_FILENO);
  // Closing the master hangs up the terminal, so this waits until the children are done with it.
  close(master);
}

TEST(Process, ChildKeepsPrintingAfterItsReaderIsGone) {
  testing::TempDir dir;
  auto child = spawn({fixture(), {"--tick", "50", (dir / "write-error").string()}, std::nullopt, true, true});
  ASSERT_TRUE(child.has_value());
  // Drops the only reading end the test holds. From then on the child's writes fail, and with the
  // default action SIGPIPE would end it at the first one.
  child->take_stdout().reset();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!std::filesystem::exists(dir / "write-error") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);  // more failed writes
  auto tested = child->try_wait();
  ASSERT_TRUE(tested.has_value());
  // The streamed signal is read only if the child has ended, which is the one case where a status
  // exists.
  EXPECT_FALSE(tested->has_value()) << "ended by signal " << (*tested)->signal.value_or(0);
  EXPECT_EQ(testing::read_file(dir / "write-error"), std::to_string(EPIPE) + "\n");
  ASSERT_TRUE(child->kill().has_value());
  EXPECT_TRUE(wait_exit(*child, 5s).has_value());
}

TEST(Process, EnvironmentLeavesOutTheLaunchersOwnVariables) {
  // A name is left out only when it begins with the prefix including its underscore: QUILMX lacks
  // the underscore, and MY_QUILM_VALUE has the prefix in the middle.
  const std::pair<const char*, bool> vars[] = {
      {"QUILM_SETUP_KEY", false}, {"QUILM_ANYTHING", false}, {"VELMORACP_URL", false},
      {"QUILMX", true},           {"MY_QUILM_VALUE", true},  {"KEEP_ME", true},
  };
  std::string out;
  {
    // The child must be started inside this block, while the variables are set. A list builds each
    // ScopedEnv in place and does not move it when more are added.
    std::list<testing::ScopedEnv> set;
    for (const auto& [name, kept] : vars) set.emplace_back(name, "v");
    out = run_ok({fixture(), {"--env"}}).out;
  }
  // The added line feed lets the first variable match too. Searching with a line feed on both
  // sides keeps a name from matching the tail of a longer one.
  const std::string lines = "\n" + out;
  for (const auto& [name, kept] : vars) {
    EXPECT_EQ(lines.find("\n" + std::string(name) + "=v\n") != std::string::npos, kept) << name;
  }
  EXPECT_NE(lines.find("\nPATH="), std::string::npos);
}

}  // namespace
}  // namespace quilm::platform
