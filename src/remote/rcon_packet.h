#pragma once
// Source RCON packets: size, request id, type (signed 32-bit little-endian), body, two NUL bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::remote {

inline constexpr std::int32_t kRconAuthId = 1;
inline constexpr std::int32_t kRconCommandId = 2;
inline constexpr std::int32_t kRconMarkerId = 3;         // the empty packet sent after a command
inline constexpr std::int32_t kRconTypeAuth = 3;         // SERVERDATA_AUTH
inline constexpr std::int32_t kRconTypeCommand = 2;      // SERVERDATA_EXECCOMMAND
inline constexpr std::int32_t kRconTypeAuthResponse = 2; // SERVERDATA_AUTH_RESPONSE
inline constexpr std::int32_t kRconTypeResponse = 0;     // SERVERDATA_RESPONSE_VALUE
// The size field's range: an empty body, and a body of 4096 bytes.
inline constexpr std::int32_t kRconMinPacketSize = 10;
inline constexpr std::int32_t kRconMaxPacketSize = 4106;

// The packet bytes: size (body length + 10), request id, type, body, 00 00.
std::string encode_rcon_packet(std::int32_t request_id, std::int32_t type, std::string_view body);

// A command packet followed by the end marker (an empty SERVERDATA_RESPONSE_VALUE of id kRconMarkerId):
// Source servers answer the marker after the command's last packet.
std::string encode_rcon_command_with_marker(std::string_view command);

// Signed 32-bit little-endian at `offset`; nullopt when fewer than four bytes are there.
std::optional<std::int32_t> read_i32_le(std::string_view bytes, std::size_t offset);

// ---- Reading a server's replies ----

struct RconReply {
  std::int32_t id = 0;
  std::int32_t type = 0;
  std::string body;  // everything after the type, the terminators included
};

// Cuts the bytes of one connection into packets by their size field.
class RconPacketReader {
 public:
  void feed(std::string_view bytes) { pending_.append(bytes); }
  // The next whole packet, nullopt until all its bytes are in, or the size field when it lies outside
  // kRconMinPacketSize..kRconMaxPacketSize (the stream cannot be read further).
  std::expected<std::optional<RconReply>, std::int32_t> next();
  // Whether bytes of a packet not yet whole are held.
  bool holds_partial() const { return !pending_.empty(); }

 private:
  std::string pending_;
};

// What one packet of a reply to the authentication says. A server sends an empty
// SERVERDATA_RESPONSE_VALUE ahead of its SERVERDATA_AUTH_RESPONSE; `skipped_empty` tells whether
// that one has been passed over.
enum class RconAuthStep { skip, accepted, refused, invalid };
RconAuthStep rcon_auth_step(const RconReply& packet, bool skipped_empty);

// The reply packets of one command, up to the server's reply to the end marker: their bodies without
// the two terminators, held to kAnswerMaxBytes + 1 in all (the byte past the cap shows whether the cap
// cuts a character).
class RconAnswer {
 public:
  // Takes the next packet; true when the answer is complete: the marker's reply came (its body is not
  // part of the answer) or the cap is passed.
  bool take(RconReply packet);
  std::vector<std::string> release() { return std::move(bodies_); }

 private:
  std::vector<std::string> bodies_;
  std::size_t bytes_ = 0;
};

// The console's text of an answer: each body up to its first NUL, joined, at most kAnswerMaxBytes
// without cutting a character, as UTF-8 with U+FFFD in place of bad bytes.
std::string rcon_answer_text(const std::vector<std::string>& bodies);

}  // namespace quilm::remote
