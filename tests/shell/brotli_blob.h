#pragma once
// Brotli blobs for asset tables of a test's own.

#include <string_view>
#include <vector>

#include <brotli/encode.h>

namespace quilm::shell {

inline std::vector<unsigned char> brotli_blob(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

}  // namespace quilm::shell
