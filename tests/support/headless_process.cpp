/*
 * Spawns the headless program with its standard output on a pipe, learns its port from the first
 * line it prints, and then talks to it over HTTP with a token made here. A failure on the way
 * leaves port_ at 0, so started() is false and ipc() gives its fixed no-answer value; a child that
 * did spawn is still ended by the destructor.
 */
#include "support/headless_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include "support/subprocess.h"

namespace quilm::testing {

HeadlessProcess::HeadlessProcess(const std::vector<std::string>& args,
                                 const std::map<std::string, std::optional<std::string>>& env) {
  token_ = "t" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  ProcessOptions options;
  options.env = env;
  // Set after the copy, so it replaces a token that the caller's env may carry.
  options.env["QUILM_HEADLESS_TOKEN"] = token_;
  auto env_strings = merged_environment(options);
  std::vector<char*> envp;
  // These pointers reach into env_strings, which must stay alive and unchanged until the spawn.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv = {built_program("quilm-headless"), "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made on descriptor 1
  // does not inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return;
  }
  output_ = out[0];
  pid_ = pid;
  // {"url":"http://127.0.0.1:PORT","token":…}
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A read may bring part of a line, so pieces are gathered until a newline. The parent has closed
  // its write end, so a child that dies early ends the read with 0 instead of using up the whole
  // wait.
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{out[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[512];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  const auto ready = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  if (!ready.is_object() || !ready.contains("url") || !ready["url"].is_string()) return;
  const std::string url = ready["url"];
  port_ = std::stoi(url.substr(url.rfind(':') + 1));
}

HeadlessProcess::~HeadlessProcess() { kill(); }

nlohmann::json HeadlessProcess::ipc(const std::string& command, const nlohmann::json& args,
                                    std::chrono::seconds limit) const {
  const nlohmann::json no_answer = {{"ok", false}, {"error", "(no answer)"}};
  if (!started()) return no_answer;
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(limit);
  const nlohmann::json body = {{"cmd", command}, {"args", args}};
  auto res = client.Post("/ipc", {{"Authorization", "Bearer " + token_}}, body.dump(), "application/json");
  if (!res) return no_answer;
  auto answer = nlohmann::json::parse(res->body, nullptr, false);
  return answer.is_discarded() ? no_answer : answer;
}

bool HeadlessProcess::running() const {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child to be reaped by kill(), and si_pid stays 0 while it still runs.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

void HeadlessProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Makes a second call, such as the destructor's, do nothing. port_ is kept, so started() stays
  // true after a kill while running() turns false.
  pid_ = -1;
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

}  // namespace quilm::testing
