#pragma once
// Minisign signatures over libsodium: public-key files, signature files, and verification of both the
// file's Ed25519 signature (legacy "Ed" over the bytes, or "ED" over their BLAKE2b-512 digest) and the
// global signature over that signature and the trusted comment.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quilm::base::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key id as minisign prints it: the little-endian key number in upper-case hex, without leading zeros.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// From the text of a public-key file ("untrusted comment: …" line, then the Base64 key line), or from
// the key line alone.
std::expected<PublicKey, std::string> read_public_key(std::string_view text);

// Checks `data` against the text of a .minisig file made with `key`. Result: the trusted comment.
// Refusals: "not a minisign signature", "unsupported signature algorithm {}", "the signature was made
// with another key ({} instead of {})", "signature verification failed", "trusted comment verification
// failed".
std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view data,
                                               std::string_view signature_text);

}  // namespace quilm::base::minisign
