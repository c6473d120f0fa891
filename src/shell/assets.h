#pragma once
// The embedded web assets: each file of the web build, compressed with Brotli and with gzip at build time.
// An HTTP client gets a stored form as it is; nothing is compressed per request.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quilm::shell {

struct EmbeddedAsset {
  std::string_view key;  // the path with a leading "/"
  std::span<const unsigned char> brotli;
  std::span<const unsigned char> gzip;  // the same file for clients without Brotli; empty: none stored
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedAsset> entries) : entries_(entries) {}

  std::span<const EmbeddedAsset> entries() const { return entries_; }
  const EmbeddedAsset* find(std::string_view key) const;

 private:
  std::span<const EmbeddedAsset> entries_;
};

// The table generated from the web build.
const AssetTable& embedded_assets();

// The window icon at one size: size × size RGBA pixels, rows without padding.
struct IconImage {
  int size;
  std::span<const unsigned char> rgba;
};

// The logo scaled at build time to the usual icon sizes, smallest first.
std::span<const IconImage> embedded_window_icons();

struct ServedAsset {
  std::string key;           // the key that answered
  std::string content_type;  // by the key's extension
  std::string body;          // decompressed
};

// The first existing key among P, P + ".html", P + "/index.html" and "/index.html"; nullopt only when
// the table has no "/index.html" either. The query and fragment of P are ignored.
const EmbeddedAsset* lookup_asset(const AssetTable& table, std::string_view request_path);

// Looks the path up and decompresses the blob (for each request).
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// An asset for an HTTP client: a stored blob as it is where the client's Accept-Encoding admits it
// (Brotli first, then gzip), else the decoded file.
struct EncodedAsset {
  std::string key;
  std::string content_type;
  std::string_view content_encoding;      // "br", "gzip", or empty for the decoded file
  std::span<const unsigned char> stored;  // the blob, when content_encoding is set
  std::string decoded;                    // the file, when it is not

  std::string_view body() const {
    return content_encoding.empty() ? std::string_view(decoded)
                                    : std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size());
  }
};

std::optional<EncodedAsset> serve_encoded_asset(const AssetTable& table, std::string_view request_path,
                                                std::string_view accept_encoding);

// Whether an Accept-Encoding value admits `coding` ("br", "gzip"): named with a weight above 0, or
// covered by "*" with a weight above 0 while not named. Letter case is ignored.
bool accepts_encoding(std::string_view accept_encoding, std::string_view coding);

// "text/html", "text/css", "text/javascript", "image/png" … by extension; "application/octet-stream" else.
std::string content_type_for(std::string_view key);

// Brotli decompression of one blob; nullopt when the data is corrupt.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> data);

}  // namespace quilm::shell
