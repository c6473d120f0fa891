/*
 * Computes SHA-512 through libsodium for a whole string, for pieces fed one after another, or for
 * what a file descriptor still has to give; these ways share to_hex for the written form.
 * Comparing digests ignores letter case, so upper-case hexadecimal from elsewhere matches too.
 */
#include "base/digest.h"

#include <unistd.h>

#include <cerrno>

#include "base/ascii.h"

namespace quilm::base {
namespace {

std::string to_hex(const unsigned char (&digest)[crypto_hash_sha512_BYTES]) {
  // sodium_bin2hex also writes a terminating NUL, hence one byte more than the 128 digits;
  // pop_back drops it again.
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

// Reads from the descriptor's current position and neither rewinds nor closes it; both are up to
// the caller.
std::optional<FdDigest> sha512_of_fd(int fd, std::uint64_t max_bytes) {
  Sha512 digest;
  std::string buffer(1 << 20, '\0');
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return FdDigest{digest.final_hex(), total};
    total += static_cast<std::uint64_t>(n);
    // Exactly max_bytes is still accepted: with a limit of 10, ten bytes give a digest and an
    // eleventh gives none.
    if (total > max_bytes) return std::nullopt;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace quilm::base
