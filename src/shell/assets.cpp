/*
 * Answers a request path with one file of the embedded table. lookup_asset picks the entry,
 * serve_encoded_asset then chooses the stored or decoded form from the client's Accept-Encoding,
 * and serve_asset takes the same path with an empty header to get decoded text. Stored forms are
 * passed on as views into the embedded data, while decoding builds a new string for each call.
 */
#include "shell/assets.h"

#include <array>
#include <optional>

#include <brotli/decode.h>

#include "base/ascii.h"
#include "base/lower_case.h"
#include "base/url.h"

namespace quilm::shell {

// Linear scan with an exact byte comparison. The pointer refers to the table's own entry, so it
// lasts as long as the entries behind the span.
const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  for (const auto& entry : entries_)
    if (entry.key == key) return &entry;
  return nullptr;
}

// "/about?x=1" tries "/about", "/about.html" and "/about/index.html", then falls back to
// "/index.html".
const EmbeddedAsset* lookup_asset(const AssetTable& table, std::string_view request_path) {
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path instead of
  // starting a query.
  const auto end = request_path.find_first_of("?#");
  std::string path = base::percent_decode(request_path.substr(0, end));
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  for (const std::string& key : {path, path + ".html", path + "/index.html"})
    if (const auto* hit = table.find(key)) return hit;
  // An unknown path, even one like "/missing.js", gets the index page, and its content type
  // follows that key.
  return table.find("/index.html");
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  // Accepting no encoding, the client gets the decoded file.
  auto served = serve_encoded_asset(table, request_path, "");
  if (!served) return std::nullopt;
  return ServedAsset{std::move(served->key), std::move(served->content_type), std::move(served->decoded)};
}

std::optional<EncodedAsset> serve_encoded_asset(const AssetTable& table, std::string_view request_path,
                                                std::string_view accept_encoding) {
  const EmbeddedAsset* asset = lookup_asset(table, request_path);
  if (asset == nullptr) return std::nullopt;
  // Key and type come from the entry found, not from the request, so "/about" answered by
  // "/about.html" is "text/html".
  EncodedAsset out{std::string(asset->key), content_type_for(asset->key), {}, {}, {}};
  // The order of the tests decides, not the weights: "br;q=0.1, gzip" still gets Brotli.
  if (accepts_encoding(accept_encoding, "br")) {
    out.content_encoding = "br";
    out.stored = asset->brotli;
  } else if (!asset->gzip.empty() && accepts_encoding(accept_encoding, "gzip")) {
    out.content_encoding = "gzip";
    out.stored = asset->gzip;
  } else {
    // Also reached when the client takes only gzip and none is stored, so each entry needs its
    // Brotli form.
    auto body = brotli_decompress(asset->brotli);
    if (!body) return std::nullopt;
    out.decoded = std::move(*body);
  }
  return out;
}

// `named` and `any` are kept apart so that an explicit entry beats "*" wherever it stands:
// "gzip;q=0, *" refuses gzip and admits br. `coding` must be lower case, since only the header's
// names are lowered.
bool accepts_encoding(std::string_view accept_encoding, std::string_view coding) {
  std::optional<bool> named;
  std::optional<bool> any;
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const auto semicolon = item.find(';');
    const std::string name = base::ascii_lower(base::trim_spaces_and_tabs(item.substr(0, semicolon)));
    if (name.empty()) continue;
    // The weight: "q=" and a number from 0 to 1; only an all-zero one refuses.
    bool weighted = true;
    for (std::string_view params = semicolon == std::string_view::npos ? "" : item.substr(semicolon + 1);
         !params.empty();) {
      const auto next = params.find(';');
      const std::string_view param = base::trim_spaces_and_tabs(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
      const std::string_view value = base::trim_spaces_and_tabs(param.substr(2));
      // "0.000" holds nothing but zeros and the dot, so it refuses; "0.5" has a 5 and admits. An
      // empty value refuses too.
      weighted = value.find_first_not_of("0.") != std::string_view::npos;
    }
    // When a coding is listed twice, the last entry counts.
    if (name == coding) named = weighted;
    if (name == "*") any = weighted;
  }
  // An empty header leaves both unset and admits nothing.
  return named.value_or(any.value_or(false));
}

std::string content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  // A dot before the last slash belongs to a folder name: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  const std::string ext = base::ascii_lower(key.substr(dot));
  for (const auto& [suffix, type] : kTypes)
    if (ext == suffix) return std::string(type);
  return "application/octet-stream";
}

// The decoded size is not known beforehand, so output is collected through a fixed buffer: 150000
// bytes arrive as 65536, 65536 and 18928.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::array<uint8_t, 64 * 1024> buffer;
  std::size_t available_in = data.size();
  const uint8_t* next_in = data.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = buffer.size();
    uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // available_out is the room left over, so the difference is what this round wrote.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Truncated input ends the loop asking for more and is refused, as are bytes left over after the
  // end of the stream.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

}  // namespace quilm::shell
