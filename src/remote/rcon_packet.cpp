#include "remote/rcon_packet.h"

#include <cstring>

namespace quilm::remote {

namespace {

void put_i32_le(std::string& out, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((bits >> shift) & 0xFFu));
}

}  // namespace

std::string encode_rcon_packet(std::int32_t request_id, std::int32_t type, std::string_view body) {
  std::string packet;
  packet.reserve(body.size() + 14);
  put_i32_le(packet, static_cast<std::int32_t>(body.size() + 10));
  put_i32_le(packet, request_id);
  put_i32_le(packet, type);
  packet.append(body);
  packet.push_back('\0');
  packet.push_back('\0');
  return packet;
}

std::optional<std::int32_t> read_i32_le(std::string_view bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
  std::uint32_t bits = 0;
  for (int k = 3; k >= 0; --k) bits = (bits << 8) | static_cast<unsigned char>(bytes[offset + k]);
  return static_cast<std::int32_t>(bits);
}

}  // namespace quilm::remote
