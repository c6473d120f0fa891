// The Source RCON reply reader, on the bytes a console server sends back: the packets cut by their size
// field (alike wherever the stream is split into reads), the authentication verdict over them, the
// answer of a command and its text, and the Minecraft "list" answer. Answer texts are always UTF-8 and
// within the cap; a packet written by the encoder reads back to its fields.

#include <string>
#include <vector>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "monitor/probe_rcon.h"
#include "remote/answer_limits.h"
#include "remote/rcon_packet.h"

namespace remote = quilm::remote;

namespace {

struct Read {
  std::vector<remote::RconReply> packets;
  std::optional<std::int32_t> bad_size;
};

Read read_all(std::string_view bytes, std::size_t cut) {
  remote::RconPacketReader reader;
  Read read;
  for (std::string_view piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
    reader.feed(piece);
    while (!read.bad_size) {
      auto next = reader.next();
      if (!next) {
        read.bad_size = next.error();
      } else if (*next) {
        read.packets.push_back(std::move(**next));
      } else {
        break;
      }
    }
  }
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = quilm::fuzz::as_text(data, size);

  const Read whole = read_all(bytes, bytes.size());
  const Read split = read_all(bytes, bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % bytes.size());
  QUILM_FUZZ_CHECK(whole.packets.size() == split.packets.size() && whole.bad_size == split.bad_size);
  if (whole.bad_size) {
    QUILM_FUZZ_CHECK(*whole.bad_size < remote::kRconMinPacketSize || *whole.bad_size > remote::kRconMaxPacketSize);
  }

  bool skipped_empty = false;
  for (const auto& packet : whole.packets) {
    QUILM_FUZZ_CHECK(packet.body.size() >= 2 && packet.body.size() <= 4098);
    const auto step = remote::rcon_auth_step(packet, skipped_empty);
    if (step != remote::RconAuthStep::skip) break;
    skipped_empty = true;
  }

  remote::RconAnswer answer;
  for (const auto& packet : whole.packets) {
    if (answer.take(packet)) break;
  }
  const std::vector<std::string> bodies = answer.release();
  std::size_t kept = 0;
  for (const auto& body : bodies) kept += body.size();
  QUILM_FUZZ_CHECK(kept <= remote::kAnswerMaxBytes + 1);
  const std::string text = remote::rcon_answer_text(bodies);
  QUILM_FUZZ_CHECK(quilm::base::is_utf8(text));
  QUILM_FUZZ_CHECK(text.find('\0') == std::string::npos);
  (void)quilm::monitor::parse_minecraft_list_answer(bodies);

  // The bytes as a body: what the encoder writes, the reader gives back.
  const std::string_view body = bytes.substr(0, std::min<std::size_t>(bytes.find('\0'), 4096));
  const std::string packet = remote::encode_rcon_packet(remote::kRconCommandId, remote::kRconTypeResponse, body);
  const Read back = read_all(packet, packet.size() / 2);
  QUILM_FUZZ_CHECK(back.packets.size() == 1 && !back.bad_size);
  QUILM_FUZZ_CHECK(back.packets[0].id == remote::kRconCommandId && back.packets[0].type == remote::kRconTypeResponse);
  QUILM_FUZZ_CHECK(remote::rcon_answer_text({back.packets[0].body}) == quilm::base::utf8_lossy(body));
  QUILM_FUZZ_CHECK(remote::rcon_auth_step(back.packets[0], true) == remote::RconAuthStep::invalid);
  return 0;
}
