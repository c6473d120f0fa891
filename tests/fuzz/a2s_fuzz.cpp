// The A2S_INFO reply reader, on the datagram a game server answers: the challenge test and the walk to
// the player counts.

#include "fuzz_check.h"
#include "monitor/probe_a2s.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply = quilm::fuzz::as_text(data, size);
  if (auto challenge = quilm::monitor::a2s_challenge(reply)) {
    QUILM_FUZZ_CHECK(challenge->size() == 4);
    QUILM_FUZZ_CHECK(quilm::monitor::a2s_info_request(*challenge).size() == 29);
  }
  auto counts = quilm::monitor::parse_a2s_info_reply(reply);
  if (counts) {
    QUILM_FUZZ_CHECK(counts->players <= 255 && counts->max_players <= 255);
  } else {
    QUILM_FUZZ_CHECK(counts.error() == "response too short");
  }
  return 0;
}
