#pragma once
// The local credential: one offline account kept in `app_settings` as an Argon2id PHC string of
// "{user name}:{password}" (`launcher_credential_hash`) with the role it signs in as
// (`launcher_local_role`, "owner" or "local").
//
// The database functions take the lock themselves, only around their statements; hashing and
// verifying never run under it.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::panel {

inline constexpr std::string_view kCredentialHashKey = "launcher_credential_hash";
inline constexpr std::string_view kLocalRoleKey = "launcher_local_role";
inline constexpr std::string_view kSetupKeyVariable = "QUILM_SETUP_KEY";

// Sign-in and the local credential take user names of 1 to 64 bytes (UTF-8), used as given.
inline constexpr std::size_t kMaxUsernameBytes = 64;
bool username_length_ok(std::string_view username);

inline constexpr std::size_t kCredentialSaltBytes = 16;
using CredentialSalt = std::array<unsigned char, kCredentialSaltBytes>;

// "$argon2id$v=19$m=19456,t=2,p=1${salt}${hash}" (97 characters) of "{username}:{password}" under a
// fresh random salt, or under `salt`. Error: the hashing library's text.
std::expected<std::string, std::string> hash_local_credential(std::string_view username, std::string_view password);
std::expected<std::string, std::string> hash_local_credential(std::string_view username, std::string_view password,
                                                              const CredentialSalt& salt);

// Whether "{username}:{password}" matches a stored value: a "$argon2…" PHC string of any variant, by
// its own parameters (one that cannot be read is a mismatch), else 64 lower-case hex digits of the
// text's SHA-256, compared in constant time. Costs what the PHC string names (19 MiB, two passes).
bool verify_local_credential(std::string_view stored, std::string_view username, std::string_view password);

// The stored PHC string; none when there is no row or the read fails.
std::optional<std::string> read_credential_hash();
// The stored role; "local" when there is no row or the read fails.
std::string read_local_role();
// Whether the hash row exists, whatever its value; the database's text when the lookup fails.
std::expected<bool, std::string> local_credential_exists();
// Writes both rows (insert or replace) in one transaction: both are stored or neither. Error: the
// database's text.
std::expected<void, std::string> store_local_credential(std::string_view phc, std::string_view role);

// The role of a first setup: "owner" when the setup key is unset (none, or not UTF-8), empty, or
// equal to `given` byte for byte (compared in constant time); "local" otherwise.
std::string first_setup_role(const std::optional<std::string>& setup_key, std::string_view given);
// QUILM_SETUP_KEY as read now; none when unset or not UTF-8.
std::optional<std::string> setup_key_from_env();

}  // namespace quilm::panel
