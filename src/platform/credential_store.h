#pragma once
// The platform credential store: one secret per (service, account) entry. On Linux the entries are
// Secret Service items (libsecret) with the attributes {service, account}. The limits of the generic
// credential format (user name, target name "{account}.{service}", comment, secret as UTF-16) are kept,
// so an entry that could not be stored there is refused here too, with the same texts.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::platform {

enum class CredentialErrorKind {
  NoEntry,        // writing found no matching entry
  NoAccess,       // the secure storage cannot be reached or opened
  Platform,       // any other failure of the store
  BadEncoding,    // the stored secret is not valid UTF-8
  TooLong,        // an attribute exceeds its limit
};

struct CredentialError {
  CredentialErrorKind kind = CredentialErrorKind::Platform;
  std::string message;  // the text the page sees
};

// Error texts.
CredentialError credential_no_entry();                            // "No matching entry found in secure storage"
CredentialError credential_no_access(std::string_view cause);     // "Couldn't access platform secure storage: {}"
CredentialError credential_failure(std::string_view cause);       // "Platform secure storage failure: {}"
CredentialError credential_bad_encoding();                        // "Password cannot be UTF-8 encoded"
CredentialError credential_too_long(std::string_view attribute, std::size_t limit);
                                                                  // "Attribute '{}' is longer than platform limit of {} chars"

// Limits of a generic credential, in bytes.
inline constexpr std::size_t kMaxUserNameBytes = 513;
inline constexpr std::size_t kMaxTargetNameBytes = 32767;
inline constexpr std::size_t kMaxCommentBytes = 256;
inline constexpr std::size_t kMaxSecretUtf16Bytes = 2560;

// The entry's target name, "{account}.{service}".
std::string credential_target_name(std::string_view service, std::string_view account);
// The descriptive label of an entry, at most kMaxCommentBytes bytes.
std::string credential_comment(std::string_view service, std::string_view account);
// Bytes of `text` (UTF-8) encoded as UTF-16; each invalid byte counts as one replacement unit.
std::size_t utf16_byte_length(std::string_view text);

// nullopt: no entry is stored (not an error).
using CredentialRead = std::expected<std::optional<std::string>, CredentialError>;
using CredentialWrite = std::expected<void, CredentialError>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Checks the entry's attribute limits, then reads / creates or replaces the entry's secret.
  CredentialRead read(std::string_view service, std::string_view account);
  CredentialWrite write(std::string_view service, std::string_view account, std::string_view secret);

 protected:
  // Raw secret bytes, or nullopt for a missing entry; read() checks their encoding.
  virtual std::expected<std::optional<std::string>, CredentialError> read_secret(std::string_view service,
                                                                                 std::string_view account) = 0;
  virtual CredentialWrite write_secret(std::string_view service, std::string_view account,
                                       std::string_view comment, std::string_view secret) = 0;
};

// The Secret Service store (libsecret), in the default collection.
std::shared_ptr<CredentialStore> make_secret_service_store();

// The process-wide store: the Secret Service one, made on first use.
std::shared_ptr<CredentialStore> credential_store();

// Whether a Secret Service answers on this session bus; the reason when not.
std::expected<void, std::string> secret_service_available();

}  // namespace quilm::platform
