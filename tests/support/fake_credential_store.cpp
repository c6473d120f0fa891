/*
 * Keeps secrets in a map keyed by service and account, behind one mutex, so a test can change or
 * inspect the store while other threads use it. The set_* methods and put_raw() prepare what
 * read_secret() and write_secret() will do, and stored() looks at the result without adding to the
 * counters. install_credential_store() puts such a store into the platform's process-wide slot.
 */
#include "support/fake_credential_store.h"

#include "platform/credential_store_slot.h"

namespace quilm::testing {

void FakeCredentialStore::set_read_error(std::optional<CredentialError> error) {
  // The error stays in force for every later read until it is replaced; nullopt lets reads succeed
  // again.
  std::lock_guard lock(mutex_);
  read_error_ = std::move(error);
}

void FakeCredentialStore::set_write_error(std::optional<CredentialError> error) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(error);
}

void FakeCredentialStore::put_raw(std::string_view service, std::string_view account, std::string bytes) {
  std::lock_guard lock(mutex_);
  entries_[{std::string(service), std::string(account)}] = std::move(bytes);
}

std::optional<std::string> FakeCredentialStore::stored(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

int FakeCredentialStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

int FakeCredentialStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::expected<std::optional<std::string>, CredentialError> FakeCredentialStore::read_secret(
    std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  // Counted before the error check, so a read told to fail still shows up in reads().
  ++reads_;
  if (read_error_) return std::unexpected(*read_error_);
  auto it = entries_.find({std::string(service), std::string(account)});
  // A missing entry is a successful read of nothing, distinct from the error returned above.
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

CredentialWrite FakeCredentialStore::write_secret(std::string_view service, std::string_view account,
                                                  std::string_view comment, std::string_view secret) {
  (void)comment;
  std::lock_guard lock(mutex_);
  ++writes_;
  // Returning here leaves the old secret in place, as a failed write should.
  if (write_error_) return std::unexpected(*write_error_);
  entries_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

void install_credential_store(std::shared_ptr<platform::CredentialStore> store) {
  std::lock_guard lock(platform::detail::store_mutex());
  platform::detail::store_slot() = std::move(store);
}

}  // namespace quilm::testing
