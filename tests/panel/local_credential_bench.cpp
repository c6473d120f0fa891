// The local credential check (the verify sign-in runs on a stored "user:password" credential) against
// the argon2 command-line tool hashing the same input with the same salt and parameters. 15 runs of
// each, alternating. Both figures are processor time of the hashing alone, as the tool counts it
// (clock()): the tool's is the "N seconds" line it prints, ours is measured around our verify.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "panel/local_credential.h"
#include "support/subprocess.h"

namespace {

constexpr int kRuns = 15;
constexpr const char* kTool = "/usr/bin/argon2";
constexpr const char* kSaltText = "0123456789abcdef";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The seconds of the tool's "N seconds" line.
std::optional<double> tool_seconds() {
  quilm::testing::ProcessOptions options;
  options.stdin_text = "user:password";
  const auto run = quilm::testing::run_process(
      {kTool, kSaltText, "-id", "-t", "2", "-k", "19456", "-p", "1", "-l", "32"}, options);
  static const std::regex kLine(R"((?:^|\n)\s*([0-9]+(?:\.[0-9]+)?) seconds\n)");
  std::smatch match;
  if (run.exit_code != 0 || !std::regex_search(run.out, match, kLine)) return std::nullopt;
  return std::stod(match[1].str());
}

double our_seconds(const std::string& stored) {
  const std::clock_t start = std::clock();
  const bool match = quilm::panel::verify_local_credential(stored, "user", "password");
  const std::clock_t stop = std::clock();
  if (!match) {
    std::fprintf(stderr, "the stored credential did not verify\n");
    std::exit(1);
  }
  return static_cast<double>(stop - start) / CLOCKS_PER_SEC;
}

}  // namespace

int main() {
  if (access(kTool, X_OK) != 0) {
    std::printf("skipped: no argon2 command-line tool at %s\n", kTool);
    return 0;
  }
  quilm::panel::CredentialSalt salt{};
  std::copy_n(kSaltText, salt.size(), salt.begin());
  const auto stored = quilm::panel::hash_local_credential("user", "password", salt);
  if (!stored) {
    std::fprintf(stderr, "hashing failed: %s\n", stored.error().c_str());
    return 1;
  }

  std::vector<double> tool, ours;
  for (int i = 0; i < kRuns; ++i) {
    const auto seconds = tool_seconds();
    if (!seconds) {
      std::fprintf(stderr, "the argon2 tool printed no \"N seconds\" line\n");
      return 1;
    }
    tool.push_back(*seconds);
    ours.push_back(our_seconds(*stored));
  }
  const double tool_median = median(tool);
  const double our_median = median(ours);
  std::printf("argon2id m=19456 t=2 p=1, %d runs each, processor seconds\n", kRuns);
  std::printf("argon2 tool (hash):       median %.3f s\n", tool_median);
  std::printf("verify_local_credential:  median %.3f s\n", our_median);
  std::printf("ratio ours / tool:        %.2f\n", our_median / tool_median);
  return 0;
}
