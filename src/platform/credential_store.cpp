/*
 * Keeps secrets as Secret Service items while enforcing fixed size limits. The public read() and
 * write() do the checks and then call the virtual read_secret() and write_secret(), so a concrete
 * store only moves bytes and reports errors. Failures from libsecret go through map_error(), which
 * picks the kind and wraps the text. credential_store() hands out one shared store from a slot
 * guarded by store_mutex(). The libsecret calls are synchronous and block the calling thread.
 */
#include "platform/credential_store.h"
#include "platform/credential_store_slot.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "base/utf8.h"

namespace quilm::platform {

namespace {

// Lengths are UTF-8 bytes, and the user limit is reported first when both are exceeded. The target
// includes the dot: "encryption-key" and "quilm-session" make 14 + 1 + 13 = 28 bytes.
std::optional<CredentialError> check_entry(std::string_view service, std::string_view account) {
  if (account.size() > kMaxUserNameBytes) return credential_too_long("user", kMaxUserNameBytes);
  if (credential_target_name(service, account).size() > kMaxTargetNameBytes) {
    return credential_too_long("target", kMaxTargetNameBytes);
  }
  return std::nullopt;
}

// ---- Secret Service ----

const SecretSchema* credential_schema() {
  // The schema name is stored with each item and matched on lookup, so changing it or an attribute
  // name would hide entries already stored. The null name ends the attribute list.
  static const SecretSchema schema = {
      "org.quilm.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Owns the attribute table for one libsecret call. The table frees its values but not its keys,
// which are string literals; copying is deleted because two destructors would release the same
// reference.
struct Attributes {
  GHashTable* table;
  Attributes(std::string_view service, std::string_view account)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free)) {
    // A string_view need not end in a null byte, so the value is copied by length.
    g_hash_table_insert(table, const_cast<char*>("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(table, const_cast<char*>("account"), g_strndup(account.data(), account.size()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// The nearest credential-store failure for a libsecret / D-Bus error.
CredentialError map_error(const GError* error, bool writing) {
  const std::string message = error->message ? error->message : "unknown error";
  // Error codes are unique only within their domain, so the domain is compared first.
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_NO_SUCH_OBJECT:
        // NoEntry is kept for writes. A read reports a missing entry as an empty optional, so this
        // error during a read counts as a store failure.
        return writing ? credential_no_entry() : credential_failure(message);
      case SECRET_ERROR_IS_LOCKED:
        return credential_no_access(message);
      default:
        return credential_failure(message);
    }
  }
  if (error->domain == G_DBUS_ERROR) return credential_no_access(message);
  if (error->domain == G_IO_ERROR) {
    // An invalid argument concerns the request itself; the other I/O errors are taken to mean that
    // the storage cannot be reached.
    if (error->code == G_IO_ERROR_INVALID_ARGUMENT) return credential_failure(message);
    return credential_no_access(message);
  }
  return credential_failure(message);
}

class SecretServiceStore final : public CredentialStore {
 protected:
  std::expected<std::optional<std::string>, CredentialError> read_secret(std::string_view service,
                                                                         std::string_view account) override {
    Attributes attributes(service, account);
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookupv_binary_sync(credential_schema(), attributes.table, nullptr, &error);
    // A missing item also gives a null value, but without an error. Testing the error first keeps
    // a failure from passing for "no entry".
    if (error != nullptr) {
      CredentialError mapped = map_error(error, false);
      g_error_free(error);
      if (value != nullptr) secret_value_unref(value);
      return std::unexpected(std::move(mapped));
    }
    if (value == nullptr) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The bytes belong to the SecretValue, so they are copied before the unref. Passing the length
    // keeps embedded null bytes.
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
  }

  CredentialWrite write_secret(std::string_view service, std::string_view account, std::string_view comment,
                               std::string_view secret) override {
    Attributes attributes(service, account);
    // libsecret wants a null-terminated label, which a string_view does not promise.
    const std::string label(comment);
    // secret_value_new() copies the secret, so the caller's buffer is not needed afterwards. A
    // length of -1 would mean null-terminated text, hence the explicit size.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    // An item with the same attributes in the default collection is replaced, not duplicated.
    const gboolean stored = secret_password_storev_binary_sync(credential_schema(), attributes.table,
                                                               SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                               nullptr, &error);
    // Released before the result is examined, so each exit below is covered.
    secret_value_unref(value);
    if (error != nullptr) {
      CredentialError mapped = map_error(error, true);
      g_error_free(error);
      return std::unexpected(std::move(mapped));
    }
    if (!stored) return std::unexpected(credential_failure("the item was not stored"));
    return {};
  }
};

}  // namespace

namespace detail {

std::mutex& store_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hold store_mutex() while reading or changing the slot; the function does not lock it itself.
std::shared_ptr<CredentialStore>& store_slot() {
  static std::shared_ptr<CredentialStore> store;
  return store;
}

}  // namespace detail

using detail::store_mutex;
using detail::store_slot;

CredentialError credential_no_entry() {
  return {CredentialErrorKind::NoEntry, "No matching entry found in secure storage"};
}

CredentialError credential_no_access(std::string_view cause) {
  return {CredentialErrorKind::NoAccess, fmt::format("Couldn't access platform secure storage: {}", cause)};
}

CredentialError credential_failure(std::string_view cause) {
  return {CredentialErrorKind::Platform, fmt::format("Platform secure storage failure: {}", cause)};
}

CredentialError credential_bad_encoding() {
  return {CredentialErrorKind::BadEncoding, "Password cannot be UTF-8 encoded"};
}

CredentialError credential_too_long(std::string_view attribute, std::size_t limit) {
  return {CredentialErrorKind::TooLong,
          fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit)};
}

std::string credential_target_name(std::string_view service, std::string_view account) {
  return fmt::format("{}.{}", account, service);
}

std::string credential_comment(std::string_view service, std::string_view account) {
  std::string comment = fmt::format("{} secret for {}", service, account);
  if (comment.size() <= kMaxCommentBytes) return comment;
  // Cut on a character boundary and mark the cut.
  std::size_t cut = kMaxCommentBytes - 3;
  while (cut > 0 && (static_cast<unsigned char>(comment[cut]) & 0xC0) == 0x80) --cut;
  // The cut starts at byte 253, leaving room for the three dots, and moves back off continuation
  // bytes. With a two-byte character at bytes 252 and 253 it lands on 252, and the label ends up
  // 255 bytes long.
  comment.resize(cut);
  comment += "...";
  return comment;
}

// A one-byte, a three-byte and a four-byte character count 1 + 1 + 2 = 4 units, so the result is
// 8.
std::size_t utf16_byte_length(std::string_view text) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The lead byte gives the expected length; a stray continuation byte falls to the last case,
    // 1.
    std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
    // Only one byte is consumed on a bad or cut-off sequence, so the bytes after it are judged
    // afresh and the loop still advances.
    if (i + len > text.size() || !base::is_utf8(text.substr(i, len))) len = 1;  // one replacement unit
    // Four-byte characters lie beyond U+FFFF and need a surrogate pair in UTF-16.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units * 2;
}

CredentialRead CredentialStore::read(std::string_view service, std::string_view account) {
  if (auto error = check_entry(service, account)) return std::unexpected(std::move(*error));
  auto secret = read_secret(service, account);
  if (!secret) return std::unexpected(std::move(secret.error()));
  // A missing entry skips the encoding test and is returned as an empty optional.
  if (*secret && !base::is_utf8(**secret)) return std::unexpected(credential_bad_encoding());
  return std::move(*secret);
}

CredentialWrite CredentialStore::write(std::string_view service, std::string_view account,
                                       std::string_view secret) {
  if (auto error = check_entry(service, account)) return std::unexpected(std::move(*error));
  // The limit is on UTF-16 size, so an ASCII secret may have at most 1280 characters. A refusal
  // here comes before the store is touched, leaving any earlier secret in place.
  if (utf16_byte_length(secret) > kMaxSecretUtf16Bytes) {
    return std::unexpected(credential_too_long("password", kMaxSecretUtf16Bytes));
  }
  return write_secret(service, account, credential_comment(service, account), secret);
}

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

std::shared_ptr<CredentialStore> credential_store() {
  // Covers both the test and the creation, so simultaneous first callers get the same store. It is
  // released on return, so slow store calls do not run under it.
  std::lock_guard lock(store_mutex());
  auto& store = store_slot();
  if (!store) store = make_secret_service_store();
  return store;
}

std::expected<void, std::string> secret_service_available() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return std::unexpected("no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is unset)");
  GError* error = nullptr;
  // SECRET_SERVICE_NONE asks for the proxy without opening a session or loading collections, so
  // success here alone does not settle the question.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error != nullptr) {
    std::string message = error->message ? error->message : "unknown error";
    g_error_free(error);
    return std::unexpected("no Secret Service: " + message);
  }
  // Ask the daemon something, so that a bus without a Secret Service is told apart.
  Attributes attributes("quilm-probe", "quilm-probe");
  // The error pointer is still null here, as GLib requires. Finding no probe item is the normal
  // outcome and counts as available.
  SecretValue* value = secret_password_lookupv_binary_sync(credential_schema(), attributes.table, nullptr, &error);
  if (value != nullptr) secret_value_unref(value);
  // Both references are dropped before the error test, so the two exits below need no cleanup of
  // their own.
  g_object_unref(service);
  if (error != nullptr) {
    std::string message = error->message ? error->message : "unknown error";
    g_error_free(error);
    return std::unexpected("no Secret Service: " + message);
  }
  return {};
}

}  // namespace quilm::platform
