/*
 * Seals the access token into a storable text, opens it again, and looks after the key both steps
 * need. session_key() reads the key from the credential store, or creates and stores one, and its
 * bytes are then passed to encrypt_token() and decrypt_token(). Those two keep no state of their
 * own but must agree on the byte layout, since each finds nonce, ciphertext and tag by offset
 * alone.
 */
#include "panel/token_vault.h"

#include <algorithm>
#include <mutex>

#include <sodium.h>

#include "base/base64.h"
#include "base/random.h"
#include "base/utf8.h"
#include "core/panic.h"
#include "platform/credential_store.h"

namespace quilm::panel {
namespace {

// sodium_init() returns 1 when the library is already initialised, so only a negative result is a
// failure. The static makes the call run once, even with several threads arriving together.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) core::panic("libsodium could not be initialised");
}

// sodium_memzero is not optimised away as a plain memset may be. It has to run before clear(),
// which sets the size to 0.
void wipe(std::string& secret) {
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

// Serialises read-or-create, so that two first uses do not each store a key of their own.
std::mutex& key_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Call with key_mutex() held; it is not taken here, and locking it twice would deadlock.
std::expected<SessionKey, std::string> create_session_key(platform::CredentialStore& store) {
  SessionKey key;
  base::fill_random(key.mutable_bytes());
  // Base64 keeps the secret valid UTF-8, which CredentialStore::read() insists on. The 32 bytes
  // become 44 characters.
  std::string text =
      base::base64_encode(std::string_view(reinterpret_cast<const char*>(key.bytes().data()), key.bytes().size()));
  auto written = store.write(kSessionKeyService, kSessionKeyAccount, text);
  wipe(text);
  // An unstored key is not handed out: tokens sealed under it could not be opened once it was
  // gone.
  if (!written) return std::unexpected("Failed to store session key in keyring: " + written.error().message);
  return key;
}

}  // namespace

SessionKey::~SessionKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

// Moving a std::array copies its bytes, so the source keeps the key until it is zeroed here.
SessionKey::SessionKey(SessionKey&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

SessionKey& SessionKey::operator=(SessionKey&& other) noexcept {
  // Without this test a self-move would zero the only copy.
  if (this != &other) {
    bytes_ = other.bytes_;
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

std::expected<SessionKey, std::string> session_key() {
  std::lock_guard lock(key_mutex());
  auto store = platform::credential_store();
  auto read = store->read(kSessionKeyService, kSessionKeyAccount);
  if (!read) {
    // Only the entry's own names can make it unusable before the store is asked.
    if (read.error().kind == platform::CredentialErrorKind::TooLong) {
      return std::unexpected("Keyring init error: " + read.error().message);
    }
    return std::unexpected("Keyring read error: " + read.error().message);
  }
  // Only a read that succeeded and found nothing leads here. Creating a key after a read error
  // could replace one that stored tokens still need.
  if (!*read) return create_session_key(*store);

  auto decoded = base::base64_decode(**read);
  wipe(**read);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (decoded->size() != kSessionKeyBytes) {
    wipe(*decoded);
    // Tokens sealed under an earlier key then fail in decrypt_token().
    return create_session_key(*store);
  }
  SessionKey key;
  std::copy(decoded->begin(), decoded->end(), key.mutable_bytes().begin());
  wipe(*decoded);
  return key;
}

std::expected<std::string, std::string> encrypt_token(std::string_view token, SessionKeyBytes key) {
  ensure_sodium();
  // libsodium aborts the process on an over-long message instead of returning an error, so the
  // length is tested first.
  if (token.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return std::unexpected(std::string("Encrypt failed: plaintext too long"));
  }
  // A 100-byte token gives 12 + 100 + 16 = 128 bytes here and 172 characters of Base64.
  std::string sealed(kTokenNonceBytes + token.size() + kTokenTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // The nonce must be in place before the cipher runs, because the call below reads it from the
  // start of this buffer. Repeating a nonce under one key would break the encryption.
  base::fill_random(std::span(out, kTokenNonceBytes));
  unsigned long long sealed_length = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out + kTokenNonceBytes, &sealed_length,
                                                reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                                                nullptr, 0, nullptr, out, key.data()) != 0) {
    return std::unexpected(std::string("Encrypt failed: the cipher refused the token"));
  }
  return base::base64_encode(sealed);
}

std::expected<std::string, std::string> decrypt_token(std::string_view text, SessionKeyBytes key) {
  ensure_sodium();
  auto sealed = base::base64_decode(text);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (sealed->size() < kTokenNonceBytes) return std::unexpected(std::string("Ciphertext too short"));
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed->data());
  const std::size_t body = sealed->size() - kTokenNonceBytes;  // ciphertext and tag
  // Keeps the unsigned subtraction below from wrapping. The shortest accepted input is 28 bytes,
  // which opens to an empty token.
  if (body < kTokenTagBytes) return std::unexpected(std::string("Decrypt failed: authentication failed"));

  std::string token(body - kTokenTagBytes, '\0');
  unsigned long long token_length = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(token.data()), &token_length,
                                                nullptr, bytes + kTokenNonceBytes, body, nullptr, 0, bytes,
                                                key.data()) != 0) {
    return std::unexpected(std::string("Decrypt failed: authentication failed"));
  }
  if (!base::is_utf8(token)) {
    wipe(token);
    return std::unexpected(std::string("Decrypted token is not valid UTF-8"));
  }
  return token;
}

}  // namespace quilm::panel
