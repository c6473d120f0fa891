#pragma once
// The token vault: the panel's access token sealed with ChaCha20-Poly1305 (IETF, 12-byte nonce) under a
// 32-byte session key kept in the credential store, never in the database.
//
// Stored text: standard Base64 ("=" fill) of nonce (12 bytes) | ciphertext (n bytes) | tag (16 bytes),
// so a token of n bytes takes 4 * ceil((n + 28) / 3) characters.
//
// None of these functions takes the database lock; call them without holding it (the credential store
// may block on the Secret Service).

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quilm::panel {

inline constexpr std::string_view kSessionKeyService = "quilm-session";
inline constexpr std::string_view kSessionKeyAccount = "encryption-key";
inline constexpr std::size_t kSessionKeyBytes = 32;
inline constexpr std::size_t kTokenNonceBytes = 12;
inline constexpr std::size_t kTokenTagBytes = 16;

using SessionKeyBytes = std::span<const unsigned char, kSessionKeyBytes>;

// The session key's bytes, overwritten with zeros when the value goes (or is moved from).
class SessionKey {
 public:
  SessionKey() = default;
  ~SessionKey();
  SessionKey(SessionKey&& other) noexcept;
  SessionKey& operator=(SessionKey&& other) noexcept;
  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;

  SessionKeyBytes bytes() const { return bytes_; }
  std::span<unsigned char, kSessionKeyBytes> mutable_bytes() { return bytes_; }

 private:
  std::array<unsigned char, kSessionKeyBytes> bytes_{};
};

// The key of the entry ("quilm-session", "encryption-key"), its secret being the key in standard
// Base64. A missing entry, or a secret that decodes to another length than 32 bytes, gets a fresh
// random key stored in its place. One caller at a time reads or creates the key, so two first uses
// agree on one key. Errors: "Keyring init error: {}", "Keyring read error: {}", the Base64 decoder's
// text (the secret is then left as it is), "Failed to store session key in keyring: {}".
std::expected<SessionKey, std::string> session_key();

// The stored text of `token` under a fresh nonce; "Encrypt failed: {}" when the cipher refuses it.
std::expected<std::string, std::string> encrypt_token(std::string_view token, SessionKeyBytes key);

// The token of a stored text. Errors: the Base64 decoder's text; "Ciphertext too short" under 12
// bytes; "Decrypt failed: {}" for a missing or wrong tag (a forged text or another key); a text
// that opens to bytes that are not UTF-8.
std::expected<std::string, std::string> decrypt_token(std::string_view text, SessionKeyBytes key);

}  // namespace quilm::panel
