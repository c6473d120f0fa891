#pragma once
// A real quilm-headless for tests that need the whole program (its start-up, its death): started with
// options and variables of the test's choosing (the token comes through the environment), its ready
// line awaited, commands posted to its /ipc endpoint. It is killed (SIGKILL) at the latest when this
// object goes.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quilm::testing {

class HeadlessProcess {
 public:
  // Waits up to 60 s for the ready line; `started()` tells whether it came.
  HeadlessProcess(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env);
  ~HeadlessProcess();
  HeadlessProcess(const HeadlessProcess&) = delete;
  HeadlessProcess& operator=(const HeadlessProcess&) = delete;

  bool started() const { return port_ != 0; }
  int pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // Started and not ended yet (a sanitizer's report ends it).
  bool running() const;

  // {"ok":…,"value"|"error":…} of one command; {"ok":false,"error":"(no answer)"} when the call failed
  // (the process died, or `limit` passed).
  nlohmann::json ipc(const std::string& command, const nlohmann::json& args,
                     std::chrono::seconds limit = std::chrono::seconds(60)) const;

  // SIGKILL, then waits for the process to end.
  void kill();

 private:
  int pid_ = -1;
  int output_ = -1;  // its standard output, open while it runs: a late write there must not end it
  int port_ = 0;
  std::string token_;
};

}  // namespace quilm::testing
