#pragma once
// One entry of a zip archive, read whole into memory (the client pack's bundle).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quilm::base {

// The bytes of the first regular-file entry named exactly `name` (byte for byte, as the central
// directory lists it). Refused: an entry whose declared size exceeds `max_bytes`, one that inflates
// to more than `max_bytes` whatever it declares (reading stops at max_bytes + 1), and one whose data
// fails its CRC or size check. The error is a text for logs; callers treat any failure alike.
std::expected<std::string, std::string> read_zip_entry(const std::filesystem::path& zip, std::string_view name,
                                                       std::uint64_t max_bytes);

// The same on an open, seekable file, read whole whatever its offset (a memfd will do: the fuzz set
// feeds it bytes this way). The descriptor stays the caller's.
std::expected<std::string, std::string> read_zip_entry_fd(int fd, std::string_view name, std::uint64_t max_bytes);

}  // namespace quilm::base
