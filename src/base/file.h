#pragma once
// Whole-file reads.

#include <expected>
#include <filesystem>
#include <string>

namespace quilm::base {

// The whole file read to its end (files that report size 0, such as /proc's, included), or the
// operating system's error text ("{message} (os error {code})").
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace quilm::base
