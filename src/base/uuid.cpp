/*
 * Draws 16 bytes from the secure random source, overwrites the six fixed bits, then prints them as
 * hex.
 */
#include "base/uuid.h"

#include <array>

#include "base/random.h"

namespace quilm::base {

std::string new_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  fill_random(bytes);
  // The high nibble becomes the version digit: 0xF3 turns into 0x43.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // Only the top two bits are forced to 10, so this digit is 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Counts bytes, not digits: 4 bytes give the first 8 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace quilm::base
