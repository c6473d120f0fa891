#include "remote/rcon_packet.h"

#include <cstring>

#include "base/utf8.h"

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

std::size_t rcon_auth_reply_offset(std::string_view bytes) {
  constexpr std::size_t kEmptyPacketBytes = 14;
  const bool empty_response = bytes.size() >= kRconHeaderBytes && read_i32_le(bytes, 0) == 10 &&
                              read_i32_le(bytes, 8) == kRconTypeResponse;
  return empty_response && read_i32_le(bytes, 4) != -1 ? kEmptyPacketBytes : 0;
}

bool rcon_auth_refused(std::string_view bytes, std::size_t offset) {
  return offset <= bytes.size() && bytes.size() - offset >= kRconHeaderBytes && read_i32_le(bytes, offset + 4) == -1;
}

std::string rcon_answer_text(std::string_view bytes) {
  if (bytes.size() < kRconHeaderBytes) return std::string();
  std::string_view body = bytes.substr(kRconHeaderBytes);
  return base::utf8_lossy(body.substr(0, body.find('\0')));
}

}  // namespace quilm::remote
