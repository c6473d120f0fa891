#pragma once
// Console passwords: one credential-store entry per server (service "quilm-rcon", account the server
// id) and a process-wide cache in front of it that also remembers that none is stored.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::remote {

inline constexpr std::string_view kRconService = "quilm-rcon";

// The stored password of a server, or none (also when the store cannot be read). Served from the
// cache after the first read; never fails.
std::optional<std::string> rcon_password(const std::string& server_id);

// Creates or replaces the server's entry and drops its cached value; on failure the cache is kept.
// The error is the credential store's text.
std::expected<void, std::string> store_rcon_password(const std::string& server_id, std::string_view password);

// Whether the store holds an entry for the server (read directly, bypassing the cache).
std::expected<bool, std::string> rcon_password_stored(const std::string& server_id);

}  // namespace quilm::remote
