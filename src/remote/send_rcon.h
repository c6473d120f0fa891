#pragma once
// One console command for a managed server: permission, size limit, audit row, password, client.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace quilm::remote {

inline constexpr std::size_t kMaxRconCommandBytes = 4086;
inline constexpr std::size_t kAuditDetailChars = 128;

// The first `chars` code points of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t chars);

// The console's answer (possibly empty) or one error text.
asio::awaitable<std::expected<std::string, std::string>> send_rcon_command(std::string server_id,
                                                                           std::string command);

}  // namespace quilm::remote
