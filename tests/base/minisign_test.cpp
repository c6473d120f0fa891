// Verification against keys and signatures made by the minisign program at test time.
#include "base/minisign.h"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/minisign_cli.h"
#include "support/temp_dir.h"

namespace quilm::base::minisign {
namespace {

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(file_, data_);
    auto key = read_public_key(signer_.public_key_text());
    ASSERT_TRUE(key) << key.error();
    key_ = *key;
  }

  testing::TempDir dir_;
  testing::MinisignKey signer_{dir_ / "a"};
  testing::MinisignKey other_{dir_ / "b"};
  std::filesystem::path file_ = dir_ / "quilm-0.2.0";
  std::string data_ = std::string(
                          "\x7F"
                          "ELF new build\n",
                          14) +
                      std::string(3000, '\0');
  PublicKey key_;
};

TEST_F(MinisignTest, LegacyAndPrehashedPass) {
  for (bool legacy : {true, false}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    const std::string sig = signer_.sign(file_, legacy, "timestamp:1\tfile:quilm-0.2.0");
    EXPECT_EQ(sig.find(legacy ? "RW" : "RU", sig.find('\n')), sig.find('\n') + 1);
    EXPECT_EQ(verify(key_, data_, sig), "timestamp:1\tfile:quilm-0.2.0");
  }
}

TEST_F(MinisignTest, KeyFileTextOrKeyLine) {
  const std::string text = signer_.public_key_text();
  const std::string line = text.substr(text.find('\n') + 1);
  const std::string crlf = text.substr(0, text.find('\n')) + "\r\n" + line;
  for (const std::string& form : {text, line, crlf}) {
    auto key = read_public_key(form);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->key_id, key_.key_id);
    EXPECT_EQ(key->key, key_.key);
  }
  // minisign names the key by the same id.
  EXPECT_NE(text.find(key_id_text(key_.key_id)), std::string::npos);
  for (const std::string& bad : std::vector<std::string>{"", "untrusted comment: x\n", "untrusted comment: x\nRWQ=\n",
                                                         line + line, "untrusted comment: x\n" + line.substr(1)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(read_public_key(bad), std::unexpected(std::string("not a minisign public key")));
  }
}

TEST(MinisignKeyId, WrittenAsMinisignWritesIt) {
  struct Case {
    std::array<std::uint8_t, 8> key_id;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0xF1}, "F123456789ABCDEF"},
           {{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}, "123456789ABCDEF"},
           {{0x2A, 0, 0, 0, 0, 0, 0, 0}, "2A"},
           {{}, "0"},
       }) {
    EXPECT_EQ(key_id_text(c.key_id), c.text);
  }
}

TEST_F(MinisignTest, Refusals) {
  const std::string sig = signer_.sign(file_);
  auto lines = [&] {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = sig.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(sig.substr(start, end - start));
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u);
  auto join = [](const std::vector<std::string>& l) { return l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n"; };
  auto with_algorithm = [&](const char* alg) {
    std::string bytes = *base64_decode(lines[1]);
    bytes.replace(0, 2, alg);
    auto l = lines;
    l[1] = base64_encode(bytes);
    return join(l);
  };
  auto other_comment = lines;
  other_comment[2] = "trusted comment: timestamp:0\tfile:evil";
  std::string changed = data_;
  changed[20] ^= 1;
  auto other_key = read_public_key(other_.public_key_text());
  ASSERT_TRUE(other_key);

  struct Case {
    const char* name;
    const PublicKey& key;
    std::string data;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"another key", *other_key, data_, sig,
       "the signature was made with another key (" + key_id_text(key_.key_id) + " instead of " +
           key_id_text(other_key->key_id) + ")"},
      {"a changed byte", key_, changed, sig, "signature verification failed"},
      {"a longer file", key_, data_ + "x", sig, "signature verification failed"},
      {"a changed trusted comment", key_, data_, join(other_comment), "trusted comment verification failed"},
      {"prehashed read as legacy", key_, data_, with_algorithm("Ed"), "signature verification failed"},
      {"an unknown algorithm", key_, data_, with_algorithm("Ex"), "unsupported signature algorithm Ex"},
      {"truncated", key_, data_, sig.substr(0, sig.size() / 2), "not a minisign signature"},
      {"signature line cut", key_, data_, lines[0] + "\n" + lines[1].substr(0, 40) + "\n" + lines[2] + "\n" + lines[3],
       "not a minisign signature"},
      {"empty", key_, data_, "", "not a minisign signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify(c.key, c.data, c.signature), std::unexpected(c.error));
  }
}

}  // namespace
}  // namespace quilm::base::minisign
