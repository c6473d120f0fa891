#pragma once
// One entry of a zip archive, streamed piece by piece to where it goes (the client pack's bundle); never
// held whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quilm::base {

// Takes the entry's next piece, in order. An error ends the reading and is returned as it is.
using ZipEntrySink = std::function<std::expected<void, std::string>(std::string_view piece)>;

// Streams the first regular-file entry named exactly `name` (byte for byte, as the central directory lists
// it) into `sink` and answers how many bytes that was. Refused: an entry whose declared size exceeds
// `max_bytes` (before any byte), one that inflates to more than `max_bytes` whatever it declares (no piece
// goes past the cap), and one whose data fails its CRC or size check, which shows only at its end: the
// sink's bytes count only once this returns a value. The error is a text for logs; callers treat any
// failure alike.
std::expected<std::uint64_t, std::string> read_zip_entry(const std::filesystem::path& zip, std::string_view name,
                                                          std::uint64_t max_bytes, const ZipEntrySink& sink);

// The same on an open, seekable file, read whole whatever its offset (a memfd will do: the fuzz set
// feeds it bytes this way). The descriptor stays the caller's.
std::expected<std::uint64_t, std::string> read_zip_entry_fd(int fd, std::string_view name, std::uint64_t max_bytes,
                                                             const ZipEntrySink& sink);

}  // namespace quilm::base
