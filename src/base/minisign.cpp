/*
 * Parses minisign public keys and verifies detached signatures with libsodium. Both paths split
 * the text into lines and decode base64 to an exact size, which the fixed offsets used afterwards
 * depend on. Verification checks layout, algorithm, key id, the signature over the data and
 * finally the one over the trusted comment, stopping at the first failure. The comment is returned
 * only after both signatures hold.
 */
#include "base/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"

namespace quilm::base::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Two algorithm bytes, eight key id bytes, then the key: 2 + 8 + 32 = 42 bytes. A signature line
// has the same head, giving 2 + 8 + 64 = 74.
constexpr std::size_t kKeyLineBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + crypto_sign_BYTES;

// Leaves ensure_sodium, which may not throw: the terminate handler turns it into a panic with this text.
[[noreturn]] void sodium_failed() { throw std::runtime_error("libsodium could not be initialised"); }

void ensure_sodium() noexcept {
  // The static runs the initialisation once, even with several threads; sodium_init returns 1 when
  // the library was already set up, hence the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  if (!ready) sodium_failed();
}

std::optional<std::string> decoded_line(std::string_view line, std::size_t size) {
  auto bytes = base64_decode(line);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(*bytes);
}

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::uint64_t number = 0;
  // The id is stored little-endian, so the last byte goes in first: 01 02 followed by six zeros
  // prints as "201", without leading zeros.
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) number = number << 8 | *it;
  return fmt::format("{:X}", number);
}

std::expected<PublicKey, std::string> read_public_key(std::string_view text) {
  auto lines = lines_of(text);
  // The comment line is optional, so a bare base64 key is accepted too.
  if (!lines.empty() && lines.front().starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 1) return std::unexpected("not a minisign public key");
  const auto bytes = decoded_line(lines.front(), kKeyLineBytes);
  if (!bytes) return std::unexpected("not a minisign public key");
  if (bytes->compare(0, 2, "Ed") != 0)
    return std::unexpected(fmt::format("unsupported public key algorithm {}", bytes->substr(0, 2)));
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
  return key;
}

std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view data,
                                               std::string_view signature_text) {
  ensure_sodium();
  auto lines = lines_of(signature_text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return std::unexpected("not a minisign signature");
  const auto signature = decoded_line(lines[1], kSignatureLineBytes);
  const auto global = decoded_line(lines[3], crypto_sign_BYTES);
  if (!signature || !global) return std::unexpected("not a minisign signature");

  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return std::unexpected(fmt::format("unsupported signature algorithm {}", algorithm));
  std::array<std::uint8_t, 8> key_id{};
  std::memcpy(key_id.data(), signature->data() + 2, key_id.size());
  // A matching id proves nothing by itself; this check gives a wrong key a clearer error than a
  // failed verification would.
  if (key_id != key.key_id) {
    return std::unexpected(fmt::format("the signature was made with another key ({} instead of {})",
                                       key_id_text(key_id), key_id_text(key.key_id)));
  }
  const std::string_view sig = std::string_view(*signature).substr(10);

  bool good = false;
  // "ED" signs a 64-byte BLAKE2b digest of the data, while "Ed" signs the data itself, so the two
  // must not be swapped.
  if (algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, u8(data), data.size(), nullptr, 0);
    good = crypto_sign_verify_detached(u8(sig), digest, sizeof digest, key.key.data()) == 0;
  } else {
    good = crypto_sign_verify_detached(u8(sig), u8(data), data.size(), key.key.data()) == 0;
  }
  if (!good) return std::unexpected("signature verification failed");

  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  // The global signature covers the raw signature bytes followed by the comment, in this order,
  // which ties the comment to this very signature.
  std::string signed_text(sig);
  signed_text.append(comment);
  if (crypto_sign_verify_detached(u8(*global), u8(signed_text), signed_text.size(), key.key.data()) != 0)
    return std::unexpected("trusted comment verification failed");
  return std::string(comment);
}

}  // namespace quilm::base::minisign
