#pragma once
// Source RCON packets: size, request id, type (signed 32-bit little-endian), body, two NUL bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::remote {

inline constexpr std::int32_t kRconAuthId = 1;
inline constexpr std::int32_t kRconCommandId = 2;
inline constexpr std::int32_t kRconTypeAuth = 3;         // SERVERDATA_AUTH
inline constexpr std::int32_t kRconTypeCommand = 2;      // SERVERDATA_EXECCOMMAND
inline constexpr std::int32_t kRconTypeAuthResponse = 2; // SERVERDATA_AUTH_RESPONSE
inline constexpr std::int32_t kRconTypeResponse = 0;     // SERVERDATA_RESPONSE_VALUE
// Offset of the body in a packet, counting the size field.
inline constexpr std::size_t kRconHeaderBytes = 12;

// The packet bytes: size (body length + 10), request id, type, body, 00 00.
std::string encode_rcon_packet(std::int32_t request_id, std::int32_t type, std::string_view body);

// Signed 32-bit little-endian at `offset`; nullopt when fewer than four bytes are there.
std::optional<std::int32_t> read_i32_le(std::string_view bytes, std::size_t offset);

// ---- Reading a server's replies ----

// Where the authentication reply starts in the bytes read so far: past the empty
// SERVERDATA_RESPONSE_VALUE packet (14 bytes) that Source servers send ahead of it, else 0. A first
// packet that already carries id -1 is the reply itself.
std::size_t rcon_auth_reply_offset(std::string_view bytes);

// Whether the packet at `offset` is a refused authentication: its head is there and its id is -1.
bool rcon_auth_refused(std::string_view bytes, std::size_t offset = 0);

// The text of a command answer: the first packet's body up to its first NUL, as UTF-8 with U+FFFD in
// place of bad bytes; empty when the bytes are shorter than a packet head.
std::string rcon_answer_text(std::string_view bytes);

}  // namespace quilm::remote
