#pragma once
// An in-memory credential store for tests, and its installer in place of the Secret Service one.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/credential_store.h"

namespace quilm::testing {

using platform::CredentialError;
using platform::CredentialWrite;

// Counts its reads and writes and can be told to fail.
class FakeCredentialStore : public platform::CredentialStore {
 public:
  void set_read_error(std::optional<CredentialError> error);
  void set_write_error(std::optional<CredentialError> error);
  // Stores raw bytes as they are, bypassing the checks (for undecodable secrets).
  void put_raw(std::string_view service, std::string_view account, std::string bytes);
  std::optional<std::string> stored(std::string_view service, std::string_view account) const;
  int reads() const;
  int writes() const;

 protected:
  std::expected<std::optional<std::string>, CredentialError> read_secret(std::string_view service,
                                                                         std::string_view account) override;
  CredentialWrite write_secret(std::string_view service, std::string_view account, std::string_view comment,
                               std::string_view secret) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::optional<CredentialError> read_error_;
  std::optional<CredentialError> write_error_;
  int reads_ = 0;
  int writes_ = 0;
};

// Makes `store` the process-wide store that platform::credential_store() returns; none: the
// Secret Service store again, made on next use.
void install_credential_store(std::shared_ptr<platform::CredentialStore> store);

}  // namespace quilm::testing
