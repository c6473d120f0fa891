// The Source RCON reply reader, on the bytes a console server sends back: the authentication verdict
// (with or without the empty packet ahead of it), the answer text of a command and the Minecraft "list"
// reply. Answer texts are always UTF-8; a packet written by the encoder reads back to its body.

#include <string>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "monitor/probe_rcon.h"
#include "remote/rcon_packet.h"

namespace remote = quilm::remote;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = quilm::fuzz::as_text(data, size);

  const std::size_t reply_at = remote::rcon_auth_reply_offset(bytes);
  QUILM_FUZZ_CHECK(reply_at == 0 || reply_at == 14);
  (void)remote::rcon_auth_refused(bytes, reply_at);
  (void)remote::rcon_auth_refused(bytes, bytes.size() + 1);

  const std::string answer = remote::rcon_answer_text(bytes);
  QUILM_FUZZ_CHECK(quilm::base::is_utf8(answer));
  QUILM_FUZZ_CHECK(answer.find('\0') == std::string::npos);

  (void)quilm::monitor::parse_minecraft_list_reply(bytes);

  // The bytes as a body: what the encoder writes, the reader gives back.
  const std::string_view body = bytes.substr(0, bytes.find('\0'));
  const std::string packet = remote::encode_rcon_packet(remote::kRconCommandId, remote::kRconTypeResponse, body);
  QUILM_FUZZ_CHECK(remote::read_i32_le(packet, 0) == static_cast<std::int32_t>(body.size() + 10));
  QUILM_FUZZ_CHECK(remote::rcon_answer_text(packet) == quilm::base::utf8_lossy(body));
  QUILM_FUZZ_CHECK(!remote::rcon_auth_refused(packet));
  return 0;
}
