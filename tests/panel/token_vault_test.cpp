/*
 * Tests two things that work together: sealing a token under a 32-byte key, and the session key
 * that a credential store keeps between calls. The sealing tests pass text through encrypt_token
 * and decrypt_token, and change the decoded bytes in between to reach the refusals. The session
 * key tests install a store through StoreScope, call session_key, then compare the key it returns
 * with what the store holds. The scope must therefore be in place before session_key runs. The
 * last test repeats this against a reachable Secret Service and is skipped otherwise.
 */
#include "panel/token_vault.h"

#include <array>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "panel/session_fixture.h"
#include "platform/credential_store.h"
#include "support/fake_credential_store.h"

namespace quilm::panel {
namespace {

using testing::StoreScope;

std::array<unsigned char, 32> key_of(unsigned char fill) {
  std::array<unsigned char, 32> key;
  key.fill(fill);
  return key;
}

const auto kKey = key_of(7);

// Dereferences the decoded result without a check, so pass it text that is known to be valid
// base64, such as fresh output of encrypt_token.
std::string sealed_bytes(const std::string& text) { return *base::base64_decode(text); }

TEST(TokenVault, RoundTripAndStoredLength) {
  for (std::size_t n : {0u, 1u, 300u}) {
    SCOPED_TRACE(n);
    const std::string token(n, 't');
    auto sealed = encrypt_token(token, kKey);
    ASSERT_TRUE(sealed) << sealed.error();
    // Nonce and tag add 28 bytes, and base64 turns each started group of 3 bytes into 4
    // characters: 0 and 1 token bytes both give 40 characters, 300 give 440.
    EXPECT_EQ(sealed->size(), 4 * ((n + 28 + 2) / 3));
    EXPECT_EQ(decrypt_token(*sealed, kKey), token);
  }
  const std::string unicode = "tök€n-\U0001F600";
  EXPECT_EQ(decrypt_token(*encrypt_token(unicode, kKey), kKey), unicode);
}

TEST(TokenVault, EverySealingTakesAFreshNonce) {
  const auto first = *encrypt_token("same", kKey);
  const auto second = *encrypt_token("same", kKey);
  EXPECT_NE(first, second);
  EXPECT_NE(sealed_bytes(first).substr(0, 12), sealed_bytes(second).substr(0, 12));
}

TEST(TokenVault, TamperedTextOrOtherKeyIsRefused) {
  const std::string bytes = sealed_bytes(*encrypt_token("secret-token", kKey));  // 12 + 12 + 16 bytes
  // The offsets are the first and last byte of each part, so a part left out of the authentication
  // shows up at its edges.
  for (std::size_t at : {0u, 11u, 12u, 23u, 24u, 39u}) {  // nonce, ciphertext, tag
    SCOPED_TRACE(at);
    std::string flipped = bytes;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    auto opened = decrypt_token(base::base64_encode(flipped), kKey);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("Decrypt failed: ")) << opened.error();
  }
  // The bytes are unchanged here, which leaves the key as the only reason for the refusal.
  auto other = decrypt_token(base::base64_encode(bytes), key_of(8));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().starts_with("Decrypt failed: ")) << other.error();
}

TEST(TokenVault, ShortOrMalformedTexts) {
  // Fewer than 12 bytes cannot hold the nonce. The empty text decodes to zero bytes and gets the
  // same message.
  for (std::size_t n : {0u, 1u, 11u}) {
    EXPECT_EQ(decrypt_token(base::base64_encode(std::string(n, 'x')), kKey),
              std::unexpected(std::string("Ciphertext too short")))
        << n;
  }
  // These hold a nonce but no whole tag: 12 leaves nothing after it, and 27 leaves 15 of the 16
  // tag bytes. The failure then comes from decryption, not from the length check.
  for (std::size_t n : {12u, 13u, 27u}) {
    auto opened = decrypt_token(base::base64_encode(std::string(n, 'x')), kKey);
    ASSERT_FALSE(opened) << n;
    EXPECT_TRUE(opened.error().starts_with("Decrypt failed: ")) << opened.error();
  }
  // Base64 with non-zero leftover bits, or without its "=" fill.
  const std::string whole = *encrypt_token("abcd", kKey);  // 44 bytes: one "=" of fill
  ASSERT_TRUE(whole.ends_with("="));
  // In "QR==" the R stands for 010001; its top two bits complete the single byte and the leftover
  // 0001 is not zero. Cutting the last character of the sealed text removes only fill, so the data
  // itself stays complete.
  for (const std::string& text : {std::string("QR=="), whole.substr(0, whole.size() - 1), whole + " "}) {
    auto opened = decrypt_token(text, kKey);
    ASSERT_FALSE(opened) << text;
    EXPECT_FALSE(opened.error().starts_with("Decrypt failed")) << opened.error();
  }
}

TEST(TokenVault, OpenedBytesMustBeUtf8) {
  // The byte 0xFF never occurs in UTF-8. Sealing takes the bytes as they are; the check comes when
  // they are opened.
  auto opened = decrypt_token(*encrypt_token("\xff\xfe", kKey), kKey);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("UTF-8"), std::string::npos) << opened.error();
}

// ---- the session key ----

class SessionKeyTest : public ::testing::Test {
 protected:
  std::optional<std::string> stored() const { return store_->stored(kSessionKeyService, kSessionKeyAccount); }
  void put(std::string secret) { store_->put_raw(kSessionKeyService, kSessionKeyAccount, std::move(secret)); }

  // Must stay above scope_: members are initialized in declaration order, and scope_ is built from
  // this pointer.
  std::shared_ptr<testing::FakeCredentialStore> store_ = std::make_shared<testing::FakeCredentialStore>();
  StoreScope scope_{store_};
};

std::string key_text(const SessionKey& key) {
  return base::base64_encode(std::string_view(reinterpret_cast<const char*>(key.bytes().data()), key.bytes().size()));
}

TEST_F(SessionKeyTest, MissingEntryGetsANewKeyThatIsKept) {
  auto key = session_key();
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->size(), 44u);
  EXPECT_TRUE(stored()->ends_with("="));
  EXPECT_EQ(*stored(), key_text(*key));
  EXPECT_EQ(key_text(*session_key()), *stored());
  // One write for two calls: the first stores the key, the second only reads it back.
  EXPECT_EQ(store_->writes(), 1);
}

TEST_F(SessionKeyTest, AKeyOfAnotherLengthIsReplaced) {
  // One length is below 32 and one above, so neither padding a short key nor cutting a long one
  // would pass.
  for (std::size_t n : {16u, 48u}) {
    SCOPED_TRACE(n);
    const std::string old = base::base64_encode(std::string(n, 'k'));
    put(old);
    auto key = session_key();
    ASSERT_TRUE(key) << key.error();
    EXPECT_NE(*stored(), old);
    EXPECT_EQ(*stored(), key_text(*key));
  }
}

TEST_F(SessionKeyTest, BadBase64IsReportedAndLeftAlone) {
  // The last text has 43 characters, which is not a multiple of 4, so its fill is missing.
  for (const std::string& bad : {std::string("QR=="), std::string("not base64!"), std::string(43, 'A')}) {
    SCOPED_TRACE(bad);
    put(bad);
    EXPECT_FALSE(session_key());
    EXPECT_EQ(stored(), bad);
  }
  // The entries were planted with put_raw, which this counter leaves out, so zero means that
  // session_key wrote nothing.
  EXPECT_EQ(store_->writes(), 0);
}

TEST_F(SessionKeyTest, CredentialStoreFailures) {
  store_->set_read_error(platform::credential_too_long("user", 513));
  EXPECT_EQ(session_key().error(), "Keyring init error: Attribute 'user' is longer than platform limit of 513 chars");
  store_->set_read_error(platform::credential_no_access("locked"));
  EXPECT_EQ(session_key().error(), "Keyring read error: Couldn't access platform secure storage: locked");
  // With the read error cleared the entry reads as missing, so session_key goes on to store a new
  // key and meets the write error.
  store_->set_read_error(std::nullopt);
  store_->set_write_error(platform::credential_failure("disk full"));
  EXPECT_EQ(session_key().error(),
            "Failed to store session key in keyring: Platform secure storage failure: disk full");
  EXPECT_FALSE(stored());
}

// Reads slowly, so that two first uses overlap.
class SlowStore : public testing::FakeCredentialStore {
 protected:
  std::expected<std::optional<std::string>, platform::CredentialError> read_secret(
      std::string_view service, std::string_view account) override {
    // Without a guard around read and write, both threads would find no entry during this pause
    // and each would make its own key.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return FakeCredentialStore::read_secret(service, account);
  }
};

TEST(SessionKeyFirstUse, TwoThreadsAgreeOnOneKey) {
  auto store = std::make_shared<SlowStore>();
  StoreScope scope(store);
  std::promise<void> go;
  auto start = go.get_future().share();
  auto first_use = [start] {
    start.wait();
    auto key = session_key();
    return key ? key_text(*key) : "error: " + key.error();
  };
  auto a = std::async(std::launch::async, first_use);
  auto b = std::async(std::launch::async, first_use);
  go.set_value();
  const std::string key_a = a.get();
  EXPECT_EQ(key_a, b.get());
  // Two equal error texts would pass the comparison above; matching the stored entry rules that
  // out.
  EXPECT_EQ(store->stored(kSessionKeyService, kSessionKeyAccount), key_a);
  EXPECT_EQ(store->writes(), 1);
}

TEST(SessionKeyKeyring, KeptInTheSecretService) {
  if (auto available = platform::secret_service_available(); !available) {
    GTEST_SKIP() << "no Secret Service reachable: " << available.error();
  }
  auto keyring = platform::make_secret_service_store();
  StoreScope scope(keyring);
  // The keyring may already hold a key from before, so the test asks only that both calls agree,
  // not that the key is new.
  auto first = session_key();
  ASSERT_TRUE(first) << first.error();
  auto again = session_key();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(key_text(*again), key_text(*first));
  auto stored = keyring->read(kSessionKeyService, kSessionKeyAccount);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, key_text(*first));

  // A key of another length is replaced there too; a token sealed under the old key no longer opens.
  const std::string sealed = *encrypt_token("tok", first->bytes());
  // Written directly to the keyring, so session_key has to look at the entry again to notice the
  // change.
  ASSERT_TRUE(keyring->write(kSessionKeyService, kSessionKeyAccount, base::base64_encode(std::string(16, 'k'))));
  auto replaced = session_key();
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_NE(key_text(*replaced), key_text(*first));
  EXPECT_EQ((**keyring->read(kSessionKeyService, kSessionKeyAccount)).size(), 44u);
  EXPECT_FALSE(decrypt_token(sealed, replaced->bytes()));
}

}  // namespace
}  // namespace quilm::panel
