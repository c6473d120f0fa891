#pragma once
// Keys and signatures made by Debian's `minisign` program, for tests of the verification.

#include <filesystem>
#include <string>

namespace quilm::testing {

// A key pair without a password in a folder of the caller's.
class MinisignKey {
 public:
  explicit MinisignKey(std::filesystem::path dir);

  const std::filesystem::path& public_key_file() const { return public_file_; }
  std::string public_key_text() const;  // the key file's text

  // The .minisig text for `file`: prehashed ("ED") unless `legacy`, with the trusted comment given.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:0\tfile:test") const;

 private:
  std::filesystem::path public_file_;
  std::filesystem::path secret_file_;
};

}  // namespace quilm::testing
