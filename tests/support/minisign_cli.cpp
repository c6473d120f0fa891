/*
 * Wraps the external minisign program: the constructor generates a key pair in the given folder,
 * and sign runs the program again with that secret key and returns the signature file's text.
 */
#include "support/minisign_cli.h"

#include <stdexcept>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quilm::testing {
namespace {

void run_or_throw(const std::vector<std::string>& argv) {
  const ProcessResult r = run_process(argv);
  // exit_code is empty when a signal ended the program, and an empty optional also differs from 0,
  // so that throws too.
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + r.err + r.out);
}

}  // namespace

MinisignKey::MinisignKey(std::filesystem::path dir)
    : public_file_(dir / "minisign.pub"), secret_file_(dir / "minisign.key") {
  std::filesystem::create_directories(dir);
  // -W makes a key without a password, so nothing prompts; -f overwrites an earlier pair in the
  // same folder.
  run_or_throw({"minisign", "-G", "-W", "-f", "-p", public_file_.string(), "-s", secret_file_.string()});
}

std::string MinisignKey::public_key_text() const { return read_file(public_file_); }

std::string MinisignKey::sign(const std::filesystem::path& file, bool legacy,
                              const std::string& trusted_comment) const {
  const std::filesystem::path out = file.string() + ".minisig";
  std::vector<std::string> argv{"minisign",    "-S", "-W",         "-s", secret_file_.string(), "-m",
                                file.string(), "-x", out.string(), "-t", trusted_comment};
  // Goes right after the action: minisign -S -l -W and so on.
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  run_or_throw(argv);
  return read_file(out);
}

}  // namespace quilm::testing
