#pragma once
// SHA-512 (FIPS 180-4) of byte strings, written as 128 lower-case hexadecimal digits.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::base {

inline constexpr std::size_t kSha512HexLength = 128;

// The digest of `bytes` in one call.
std::string sha512_hex(std::string_view bytes);

// The digest of bytes fed piece by piece (a download as it arrives).
class Sha512 {
 public:
  Sha512();
  void update(std::string_view bytes);
  // The digest of everything fed so far; the object is spent afterwards.
  std::string final_hex();

 private:
  crypto_hash_sha512_state state_;
};

// The digest of what `fd` reads to its end, and how many bytes that was; none on a read error or once more than
// `max_bytes` arrive (a file that grows while it is read).
struct FdDigest {
  std::string hex;
  std::uint64_t bytes = 0;
};
std::optional<FdDigest> sha512_of_fd(int fd, std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// True when both texts have the same length and bytes, ASCII letters compared without regard to case.
bool hex_digest_equal(std::string_view a, std::string_view b);

}  // namespace quilm::base
