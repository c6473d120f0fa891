#pragma once
// The embedded web assets: each file of the web build, compressed with Brotli at build time.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quilm::shell {

struct EmbeddedAsset {
  std::string_view key;  // the path with a leading "/"
  std::span<const unsigned char> brotli;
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

// "text/html", "text/css", "text/javascript", "image/png" … by extension; "application/octet-stream" else.
std::string content_type_for(std::string_view key);

// Brotli decompression of one blob; nullopt when the data is corrupt.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> data);

}  // namespace quilm::shell
