/*
 * Builds outgoing RCON packets and cuts incoming bytes back into replies, without touching a
 * socket. Received bytes go into the reader, whose whole packets are then judged as a login step
 * or gathered into an answer, and the gathered bodies finally become one text.
 */
#include "remote/rcon_packet.h"

#include "base/utf8.h"
#include "remote/answer_limits.h"

namespace quilm::remote {

namespace {

void put_i32_le(std::string& out, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((bits >> shift) & 0xFFu));
}

constexpr std::size_t kSizeFieldBytes = 4;
constexpr std::size_t kIdAndTypeBytes = 8;

}  // namespace

std::string encode_rcon_packet(std::int32_t request_id, std::int32_t type, std::string_view body) {
  std::string packet;
  packet.reserve(body.size() + 14);
  // The size field does not count itself: the body "list" gives size 14 and a packet of 18 bytes.
  put_i32_le(packet, static_cast<std::int32_t>(body.size() + 10));
  put_i32_le(packet, request_id);
  put_i32_le(packet, type);
  packet.append(body);
  packet.push_back('\0');
  packet.push_back('\0');
  return packet;
}

std::string encode_rcon_command_with_marker(std::string_view command) {
  return encode_rcon_packet(kRconCommandId, kRconTypeCommand, command) +
         encode_rcon_packet(kRconMarkerId, kRconTypeResponse, "");
}

std::optional<std::int32_t> read_i32_le(std::string_view bytes, std::size_t offset) {
  // The offset is compared first so that the unsigned subtraction cannot wrap.
  if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
  std::uint32_t bits = 0;
  // Goes from the highest byte down, so 0A 00 00 00 gives 10 and FF FF FF FF gives -1.
  for (int k = 3; k >= 0; --k) bits = (bits << 8) | static_cast<unsigned char>(bytes[offset + k]);
  return static_cast<std::int32_t>(bits);
}

std::expected<std::optional<RconReply>, std::int32_t> RconPacketReader::next() {
  const auto size = read_i32_le(pending_, 0);
  if (!size) return std::nullopt;
  // Checked before the size is made unsigned or waited for. The bytes stay in place, so a further
  // call reports the same size again.
  if (*size < kRconMinPacketSize || *size > kRconMaxPacketSize) return std::unexpected(*size);
  const std::size_t whole = kSizeFieldBytes + static_cast<std::size_t>(*size);
  if (pending_.size() < whole) return std::nullopt;
  std::string_view packet(pending_.data(), whole);
  RconReply reply{*read_i32_le(packet, 4), *read_i32_le(packet, 8),
                  std::string(packet.substr(kSizeFieldBytes + kIdAndTypeBytes))};
  // The reply owns a copy of its body by now; the view into the buffer is invalid after this.
  pending_.erase(0, whole);
  return reply;
}

RconAuthStep rcon_auth_step(const RconReply& packet, bool skipped_empty) {
  // This must come before the empty-body test, or a refusal sent as an empty response packet would
  // be skipped.
  if (packet.id == -1) return RconAuthStep::refused;
  const bool empty_body = packet.body.find_first_not_of('\0') == std::string::npos;
  if (!skipped_empty && packet.type == kRconTypeResponse && empty_body) return RconAuthStep::skip;
  if (packet.id == kRconAuthId && packet.type == kRconTypeAuthResponse) return RconAuthStep::accepted;
  return RconAuthStep::invalid;
}

bool RconAnswer::take(RconReply packet) {
  if (packet.id == kRconMarkerId) return true;
  std::string& body = packet.body;
  // The explicit length is needed because a plain literal would end at its first NUL.
  if (body.ends_with(std::string_view("\0\0", 2))) body.resize(body.size() - 2);
  // At least 1 as long as no earlier call returned true. With 65530 bytes held, room is 7: a
  // longer body is cut to 7, the total becomes 65537 and the answer is complete.
  const std::size_t room = kAnswerMaxBytes + 1 - bytes_;
  if (body.size() > room) body.resize(room);
  bytes_ += body.size();
  bodies_.push_back(std::move(body));
  return bytes_ > kAnswerMaxBytes;
}

std::string rcon_answer_text(const std::vector<std::string>& bodies) {
  std::string joined;
  for (const auto& body : bodies) joined.append(std::string_view(body).substr(0, body.find('\0')));
  return base::utf8_lossy(base::utf8_prefix(joined, kAnswerMaxBytes));
}

}  // namespace quilm::remote
