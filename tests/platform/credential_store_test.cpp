/*
 * Checks the rules a credential store keeps on top of its storage: size limits, error texts, and
 * the difference between a missing entry and a failed read. The limit tests use an in-memory fake,
 * whose raw writes and write counter reach states that a normal write would refuse. The fixture at
 * the end runs the same kind of reads and writes against a real Secret Service, under a random
 * account for each test, and skips when no service is reachable.
 */
#include "platform/credential_store.h"
#include "support/fake_credential_store.h"

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quilm::platform {
namespace {

using namespace std::string_literals;

// The read's value; an error fails the test and reads as no entry.
std::optional<std::string> value_of(const CredentialRead& read) {
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a good read.
  EXPECT_TRUE(read) << read.error().message;
  return read ? *read : std::nullopt;
}

std::string too_long(std::string_view attribute, std::size_t limit) {
  return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit);
}

TEST(CredentialLimits, SecretIsMeasuredInUtf16Bytes) {
  struct Case {
    std::string secret;
    bool accepted;
  };
  const std::string grin = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const std::string e_acute = "\xC3\xA9";        // one unit, two UTF-8 bytes
  std::string grins, acutes;
  // 640 characters of two units make 1280 units, or 2560 bytes, exactly the limit. One more "a"
  // gives 2562 and is refused, which counting characters instead of units would miss.
  for (int i = 0; i < 640; ++i) grins += grin;
  for (int i = 0; i < 1281; ++i) acutes += e_acute;
  const Case cases[] = {
      {std::string(1280, 'a'), true},
      {std::string(1281, 'a'), false},
      {grins, true},
      {grins + "a", false},
      {acutes, false},
      {"", true},
  };
  for (const auto& c : cases) {
    // A new store for each case, so that the write count below belongs to this case alone.
    testing::FakeCredentialStore store;
    const auto written = store.write("quilm-rcon", "srv", c.secret);
    if (c.accepted) {
      EXPECT_TRUE(written) << c.secret.size();
      EXPECT_EQ(value_of(store.read("quilm-rcon", "srv")), std::optional<std::string>(c.secret));
    } else {
      ASSERT_FALSE(written) << c.secret.size();
      EXPECT_EQ(written.error().message, too_long("password", 2560));
      EXPECT_EQ(store.writes(), 0);
    }
  }
}

TEST(CredentialLimits, AccountAndTargetLimitsApplyToReadAndWrite) {
  testing::FakeCredentialStore store;
  const std::string account_513(513, 'u');
  const std::string account_514(514, 'u');
  EXPECT_TRUE(store.write("quilm-rcon", account_513, "pw"));
  EXPECT_EQ(value_of(store.read("quilm-rcon", account_513)), std::optional<std::string>("pw"));
  EXPECT_EQ(store.write("quilm-rcon", account_514, "pw").error().message, too_long("user", 513));
  EXPECT_EQ(store.read("quilm-rcon", account_514).error().message, too_long("user", 513));
  // Target "{account}.{service}": a long service alone can pass the user limit and fail here.
  EXPECT_EQ(store.read(std::string(32767, 's'), "a").error().message, too_long("target", 32767));
  // The account and the dot count towards the target: the service of 32767 characters above
  // becomes 32769 with "a." in front.
  EXPECT_EQ(credential_target_name("quilm-rcon", "mc"), "mc.quilm-rcon");
  EXPECT_LE(credential_comment("quilm-rcon", account_513).size(), kMaxCommentBytes);
}

TEST(CredentialLimits, UndecodableSecretAndMissingEntry) {
  testing::FakeCredentialStore store;
  // A missing entry is a successful read without a value, not an error.
  EXPECT_EQ(value_of(store.read("quilm-rcon", "none")), std::optional<std::string>());
  // put_raw skips the checks of write, which is how a secret that is not UTF-8 gets into the
  // store.
  store.put_raw("quilm-rcon", "odd", "ab\xFF");
  EXPECT_EQ(store.read("quilm-rcon", "odd").error().message, "Password cannot be UTF-8 encoded");
  // The s suffix keeps the length of the literal; without it the string would end at the zero
  // byte.
  store.put_raw("quilm-rcon", "nul", "a\0b"s);
  EXPECT_EQ(value_of(store.read("quilm-rcon", "nul")), std::optional<std::string>("a\0b"s));
}

TEST(CredentialErrors, Texts) {
  EXPECT_EQ(credential_no_entry().message, "No matching entry found in secure storage");
  EXPECT_EQ(credential_no_access("x").message, "Couldn't access platform secure storage: x");
  EXPECT_EQ(credential_failure("y").message, "Platform secure storage failure: y");
}

// ---- the real Secret Service (gnome-keyring under dbus-run-session, see scripts/with-test-services) ----

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto available = secret_service_available(); !available) {
      GTEST_SKIP() << "no Secret Service reachable: " << available.error();
    }
    store_ = make_secret_service_store();
    std::random_device random;
    // The tests expect no entry at their first read, so an account name must not repeat one that
    // an earlier run left in the keyring.
    account_ = fmt::format("test-{:08x}{:08x}", random(), random());
  }
  std::shared_ptr<CredentialStore> store_;
  std::string account_;
};

TEST_F(SecretServiceStoreTest, StoresReplacesAndTellsMissingApart) {
  EXPECT_EQ(value_of(store_->read("quilm-rcon", account_)), std::optional<std::string>());
  // The empty secret must read back as an empty string, not as a missing entry. Each write also
  // has to replace the one before it.
  const std::string secrets[] = {"first", "", "p\xC3\xA4ss \xF0\x9F\x98\x80 word", std::string(1280, 'z')};
  for (const auto& secret : secrets) {
    ASSERT_TRUE(store_->write("quilm-rcon", account_, secret)) << secret;
    EXPECT_EQ(value_of(store_->read("quilm-rcon", account_)), std::optional<std::string>(secret));
  }
  // Entries are told apart by service and account.
  EXPECT_EQ(value_of(store_->read("quilm-other", account_)), std::optional<std::string>());
  // One character more catches a lookup that matches only the beginning of the account.
  EXPECT_EQ(value_of(store_->read("quilm-rcon", account_ + "x")), std::optional<std::string>());
}

TEST_F(SecretServiceStoreTest, LimitsHoldBeforeTheServiceIsAsked) {
  const auto written = store_->write("quilm-rcon", account_, std::string(1281, 'a'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, too_long("password", 2560));
  // Nothing was stored under the fresh account, so the refused secret never became an entry.
  EXPECT_EQ(value_of(store_->read("quilm-rcon", account_)), std::optional<std::string>());
}

}  // namespace
}  // namespace quilm::platform
