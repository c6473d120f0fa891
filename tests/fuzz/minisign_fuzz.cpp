// The minisign readers as the self-updater uses them: the input as a public-key text (read_public_key), and
// as the text of a .minisig (raw, or Base64 as the update feed carries it) checked by `verify` against a
// test key over fixed data. A key that reads is the key line's bytes; a signature that passes carries the
// trusted comment of its third line and fails for changed data; every refusal is one of the documented ones.

#include <array>
#include <string>

#include "base/base64.h"
#include "base/minisign.h"
#include "fuzz_check.h"

namespace {

namespace minisign = quilm::base::minisign;

// The pair that signed the seeds in corpus/minisign/ (made with `minisign -G -W` for this target only).
constexpr std::string_view kKeyLine = "RWQo6z4te5zTBHmbXIEFe/RI4/wFbz49Em7HzABY2aBzNUCupbFhDO+e";
constexpr std::string_view kData = "QUILM fuzz data\n";

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes)
    if (text.starts_with(prefix)) return true;
  return false;
}

void check_signature(const minisign::PublicKey& key, std::string_view signature) {
  const auto comment = minisign::verify(key, kData, signature);
  if (!comment) {
    QUILM_FUZZ_CHECK(starts_with_any(comment.error(),
                                     {"not a minisign signature", "unsupported signature algorithm ",
                                      "the signature was made with another key (", "signature verification failed",
                                      "trusted comment verification failed"}));
    return;
  }
  QUILM_FUZZ_CHECK(comment->find('\n') == std::string::npos);
  const auto trusted = signature.find("\ntrusted comment: " + *comment);
  QUILM_FUZZ_CHECK(trusted != std::string_view::npos);
  std::string changed(kData);
  changed[0] ^= 1;
  QUILM_FUZZ_CHECK(!minisign::verify(key, changed, signature));
  QUILM_FUZZ_CHECK(!minisign::verify(key, std::string(kData) + "x", signature));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const minisign::PublicKey test_key = *minisign::read_public_key(kKeyLine);
  const std::string_view input = quilm::fuzz::as_text(data, size);

  if (const auto key = minisign::read_public_key(input)) {
    std::string bytes = "Ed";
    bytes.append(key->key_id.begin(), key->key_id.end());
    bytes.append(key->key.begin(), key->key.end());
    QUILM_FUZZ_CHECK(input.find(quilm::base::base64_encode(bytes)) != std::string_view::npos);
  } else {
    QUILM_FUZZ_CHECK(starts_with_any(key.error(), {"not a minisign public key", "unsupported public key algorithm "}));
  }

  check_signature(test_key, input);
  if (const auto decoded = quilm::base::base64_decode(input)) check_signature(test_key, *decoded);
  return 0;
}
