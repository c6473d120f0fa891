#include "base/digest.h"

#include "base/ascii.h"

namespace quilm::base {
namespace {

std::string to_hex(const unsigned char (&digest)[crypto_hash_sha512_BYTES]) {
  std::string hex(kSha512HexLength + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest, sizeof digest);
  hex.pop_back();
  return hex;
}

const unsigned char* bytes_of(std::string_view bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

}  // namespace

std::string sha512_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(digest, bytes_of(bytes), bytes.size());
  return to_hex(digest);
}

Sha512::Sha512() { crypto_hash_sha512_init(&state_); }

void Sha512::update(std::string_view bytes) { crypto_hash_sha512_update(&state_, bytes_of(bytes), bytes.size()); }

std::string Sha512::final_hex() {
  unsigned char digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_final(&state_, digest);
  return to_hex(digest);
}

bool hex_digest_equal(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

}  // namespace quilm::base
