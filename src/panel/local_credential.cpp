/*
 * Makes, checks and stores the one offline credential, and picks the role that a first setup gets.
 * Hashing and verifying both join name and password through CredentialText, so the two sides work
 * on the same bytes and the joined text is wiped on every way out. New hashes are Argon2id, while
 * a check picks Argon2 or SHA-256 by how the stored value begins. store_local_credential takes a
 * finished hash, which keeps the slow work outside the database guard.
 */
#include "panel/local_credential.h"

#include <cstdint>
#include <cstdlib>

#include <argon2.h>
#include <sodium.h>

#include "base/random.h"
#include "base/utf8.h"
#include "core/panic.h"
#include "db/database.h"

namespace quilm::panel {
namespace {

// These costs apply to new hashes only: a stored PHC string carries its own, so changing them
// leaves earlier hashes verifiable.
constexpr std::uint32_t kTimeCost = 2;
constexpr std::uint32_t kMemoryCostKib = 19456;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kHashBytes = 32;

constexpr std::string_view kDefaultLocalRole = "local";

// The static initialiser runs once, also when several threads arrive together. sodium_init returns
// 1 when the library is already set up, so only a negative result is a failure.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) core::panic("libsodium could not be initialised");
}

// "{username}:{password}", wiped when it goes.
class CredentialText {
 public:
  CredentialText(std::string_view username, std::string_view password) {
    // Reserving the full size keeps the appends from reallocating, which would leave an unwiped
    // piece of the text in freed memory. For "ann" and "pw" that is 3 + 1 + 2 = 6 bytes.
    text_.reserve(username.size() + 1 + password.size());
    text_.append(username).append(1, ':').append(password);
  }
  ~CredentialText() { sodium_memzero(text_.data(), text_.size()); }
  // Deleting the copies also leaves the class without implicit moves, so the text stays in the one
  // buffer that the destructor wipes.
  CredentialText(const CredentialText&) = delete;
  CredentialText& operator=(const CredentialText&) = delete;

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The closing "$" keeps the variants apart: "$argon2id$" does not begin with "$argon2i$", so the
// order of the tests does not matter.
std::optional<argon2_type> phc_variant(std::string_view stored) {
  if (stored.starts_with("$argon2id$")) return Argon2_id;
  if (stored.starts_with("$argon2i$")) return Argon2_i;
  if (stored.starts_with("$argon2d$")) return Argon2_d;
  return std::nullopt;
}

bool verify_phc(std::string_view stored, const std::string& input) {
  const auto variant = phc_variant(stored);
  // An embedded NUL would end the C string early and verify against a prefix.
  if (!variant || stored.find('\0') != std::string_view::npos) return false;
  const std::string encoded(stored);
  return argon2_verify(encoded.c_str(), input.data(), input.size(), *variant) == ARGON2_OK;
}

bool verify_sha256_hex(std::string_view stored, const std::string& input) {
  ensure_sodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  // Two digits for each of the 32 bytes and the NUL that sodium_bin2hex adds make 65; the
  // comparison covers the 64 digits only.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  constexpr std::size_t kHexLength = crypto_hash_sha256_BYTES * 2;
  // The length test has to come first, because sodium_memcmp reads kHexLength bytes from both
  // sides.
  return stored.size() == kHexLength && sodium_memcmp(stored.data(), hex, kHexLength) == 0;
}

std::optional<std::string> read_setting(std::string_view key) {
  auto guard = db::db_conn();
  auto value = guard->query_value<std::string>("SELECT value FROM app_settings WHERE key = ?1", key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

bool username_length_ok(std::string_view username) {
  return !username.empty() && username.size() <= kMaxUsernameBytes;
}

std::expected<std::string, std::string> hash_local_credential(std::string_view username, std::string_view password) {
  CredentialSalt salt;
  base::fill_random(salt);
  return hash_local_credential(username, password, salt);
}

std::expected<std::string, std::string> hash_local_credential(std::string_view username, std::string_view password,
                                                              const CredentialSalt& salt) {
  const CredentialText input(username, password);
  std::string encoded(argon2_encodedlen(kTimeCost, kMemoryCostKib, kLanes, salt.size(), kHashBytes, Argon2_id), '\0');
  const int rc = argon2id_hash_encoded(kTimeCost, kMemoryCostKib, kLanes, input.text().data(), input.text().size(),
                                       salt.data(), salt.size(), kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return std::unexpected(std::string(argon2_error_message(rc)));
  // The buffer includes room for the closing NUL. A successful call has written one, so the search
  // finds it and the cut leaves just the PHC text.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool verify_local_credential(std::string_view stored, std::string_view username, std::string_view password) {
  const CredentialText input(username, password);
  // The test is for the bare "$argon2", so a value with an unknown variant ends as a mismatch in
  // verify_phc instead of being tried as SHA-256.
  if (stored.starts_with("$argon2")) return verify_phc(stored, input.text());
  return verify_sha256_hex(stored, input.text());
}

std::optional<std::string> read_credential_hash() { return read_setting(kCredentialHashKey); }

std::string read_local_role() { return read_setting(kLocalRoleKey).value_or(std::string(kDefaultLocalRole)); }

std::expected<bool, std::string> local_credential_exists() {
  auto guard = db::db_conn();
  auto found = guard->query_value<bool>("SELECT EXISTS(SELECT 1 FROM app_settings WHERE key = ?1)",
                                        kCredentialHashKey);
  if (!found) return std::unexpected(std::move(found.error().message));
  return *found;
}

std::expected<void, std::string> store_local_credential(std::string_view phc, std::string_view role) {
  constexpr std::string_view kWrite = "INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)";
  // Declared before the transaction and so destroyed after it: a rollback on an early return still
  // runs while the guard is held.
  auto guard = db::db_conn();
  // Rolled back when it goes uncommitted.
  auto transaction = guard->transaction();
  if (!transaction) return std::unexpected(std::move(transaction.error().message));
  if (auto written = guard->execute(kWrite, kCredentialHashKey, phc); !written) {
    return std::unexpected(std::move(written.error().message));
  }
  if (auto written = guard->execute(kWrite, kLocalRoleKey, role); !written) {
    return std::unexpected(std::move(written.error().message));
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error().message));
  return {};
}

std::string first_setup_role(const std::optional<std::string>& setup_key, std::string_view given) {
  if (!setup_key || setup_key->empty()) return "owner";
  ensure_sodium();
  const bool equal =
      given.size() == setup_key->size() && sodium_memcmp(given.data(), setup_key->data(), given.size()) == 0;
  return equal ? "owner" : std::string(kDefaultLocalRole);
}

std::optional<std::string> setup_key_from_env() {
  // getenv needs a closing NUL, which data() has here because the constant views a whole string
  // literal.
  const char* raw = std::getenv(kSetupKeyVariable.data());
  if (raw == nullptr || !base::is_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

}  // namespace quilm::panel
