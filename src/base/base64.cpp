#include "base/base64.h"

#include <sodium.h>

namespace quilm::base {

namespace {
constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;

// libsodium 1.0.18 takes bytes above 0x7F for alphabet characters, so the alphabet is checked here.
bool base64_alphabet_only(std::string_view text) {
  for (const char c : text) {
    const bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                       c == '/' || c == '=';
    if (!digit) return false;
  }
  return true;
}

}

std::string base64_encode(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    kVariant);
  out.pop_back();  // the terminating NUL
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid Base64 length"));
  if (!base64_alphabet_only(text)) return std::unexpected(std::string("Invalid Base64 text"));
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t length = 0;
  // No end pointer: the whole text must decode; no characters are ignored.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, kVariant) != 0) {
    sodium_memzero(out.data(), out.size());
    return std::unexpected(std::string("Invalid Base64 text"));
  }
  out.resize(length);
  return out;
}

}  // namespace quilm::base
