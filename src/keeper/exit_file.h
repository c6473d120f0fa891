#pragma once
// The exit file a keeper leaves beside its socket once its server has ended (`keeper-N.exit` beside
// `keeper-N.sock`), so that a launcher that comes after the keeper has gone still learns how the server
// ended. Two lines: "code N" or "signal N", then "at T" (Unix seconds).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::keeper {

struct ExitRecord {
  std::optional<int> code;
  std::optional<int> signal;
  std::int64_t at = 0;
  bool operator==(const ExitRecord&) const = default;
};

// The exit file's name for a socket name ("keeper-7.sock" gives "keeper-7.exit").
std::string exit_file_name(std::string_view socket_name);

std::string format_exit_record(const ExitRecord& record);
// nullopt for a text that is not an exit record.
std::optional<ExitRecord> parse_exit_record(std::string_view text);

// Writes the record as `name` in `dir` (through a temporary file and a rename, 0600); false on failure.
bool write_exit_file(const std::filesystem::path& dir, std::string_view name, const ExitRecord& record);
// The record in `name` in `dir`; nullopt when there is none or it cannot be read.
std::optional<ExitRecord> read_exit_file(const std::filesystem::path& dir, std::string_view name);

}  // namespace quilm::keeper
