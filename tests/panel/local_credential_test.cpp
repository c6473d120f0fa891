/*
 * Checks how a local credential is hashed, verified and stored, and which role the first setup
 * gives. Hashes are compared with strings made by libargon2, libsodium and, where it is installed,
 * the argon2 tool, so the code is not measured only against itself. The input hashed is always the
 * user name, a colon and the password. The row tests use a fresh database each and force failures
 * with a trigger or a dropped table.
 */
#include "panel/local_credential.h"

#include <unistd.h>

#include <argon2.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include "panel/gates_fixture.h"
#include "support/scoped_env.h"
#include "support/subprocess.h"

namespace quilm::panel {
namespace {

using testing::DatabaseTest;
using testing::exec_sql;

// Fixed so that the expected strings can be repeated. The copy takes its length from the text, so
// the text must stay exactly as long as the salt, 16 bytes.
const CredentialSalt kFixedSalt = [] {
  CredentialSalt salt{};
  const std::string_view text = "0123456789abcdef";
  std::copy(text.begin(), text.end(), salt.begin());
  return salt;
}();

std::string sha256_hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Two digits for each of the 32 bytes and one place for the closing NUL, 65 in all; the return
  // relies on that NUL to find the end.
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// A PHC string of another variant or cost, written by libargon2 directly.
std::string phc_of(argon2_type type, std::string_view text, std::uint32_t t, std::uint32_t m) {
  // The length from argon2_encodedlen includes room for the closing NUL, which the resize below
  // cuts off again.
  std::string encoded(argon2_encodedlen(t, m, 1, kFixedSalt.size(), 32, type), '\0');
  // The null pointer stands where the raw hash would go: only the encoded string is wanted.
  EXPECT_EQ(argon2_hash(t, m, 1, text.data(), text.size(), kFixedSalt.data(), kFixedSalt.size(), nullptr, 32,
                        encoded.data(), encoded.size(), type, ARGON2_VERSION_13),
            ARGON2_OK);
  encoded.resize(encoded.find('\0'));
  return encoded;
}

TEST(LocalCredentialHash, PhcStringOfFixedParameters) {
  const auto phc = hash_local_credential("user", "password", kFixedSalt);
  ASSERT_TRUE(phc) << phc.error();
  // The prefix up to the salt takes 31 characters, the 16-byte salt 22 in unpadded base64, the
  // separator 1 and the 32-byte hash 43: 97 together.
  EXPECT_EQ(phc->size(), 97u);
  EXPECT_TRUE(phc->starts_with("$argon2id$v=19$m=19456,t=2,p=1$MDEyMzQ1Njc4OWFiY2RlZg$")) << *phc;

  // The argon2 command-line tool computes the same string for the same input and salt.
  if (access("/usr/bin/argon2", X_OK) != 0) GTEST_SKIP() << "no argon2 command-line tool installed";
  testing::ProcessOptions options;
  options.stdin_text = "user:password";
  // With -e the tool prints only the encoded string, followed by a line feed, so the two outputs
  // can be compared whole.
  const auto cli = testing::run_process(
      {"/usr/bin/argon2", "0123456789abcdef", "-id", "-t", "2", "-k", "19456", "-p", "1", "-l", "32", "-e"}, options);
  ASSERT_EQ(cli.exit_code, 0) << cli.err;
  EXPECT_EQ(cli.out, *phc + "\n");
}

// An empty password is hashed like any other. Two hashes of the same input differ, yet both
// verify, because each string carries its own salt.
TEST(LocalCredentialHash, FreshSaltEveryTime) {
  const auto first = hash_local_credential("user", "");
  const auto second = hash_local_credential("user", "");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 97u);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(verify_local_credential(*first, "user", ""));
  EXPECT_TRUE(verify_local_credential(*second, "user", ""));
}

TEST(LocalCredentialVerify, StoredForms) {
  const std::string id_phc = *hash_local_credential("ann", "pw", kFixedSalt);
  const std::string hex = sha256_hex("ann:pw");
  std::string upper_hex = hex;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string stored;
    std::string username;
    std::string password;
    bool match;
  };
  // Cutting 9 characters removes "$argon2id", so the two renamed cases keep valid parameters, salt
  // and hash, and only the variant name is wrong. The argon2i and argon2d strings use other costs
  // than ours, so they match only if verification takes the parameters from the string.
  const Case cases[] = {
      {"argon2id", id_phc, "ann", "pw", true},
      {"wrong password", id_phc, "ann", "pw2", false},
      {"user name as typed", id_phc, " ann", "pw", false},
      {"user name letter case", id_phc, "Ann", "pw", false},
      {"argon2i by its own parameters", phc_of(Argon2_i, "ann:pw", 3, 64), "ann", "pw", true},
      {"argon2d", phc_of(Argon2_d, "ann:pw", 1, 32), "ann", "pw", true},
      {"argon2d, wrong password", phc_of(Argon2_d, "ann:pw", 1, 32), "ann", "px", false},
      {"unreadable PHC", "$argon2id$v=19$m=19456,t=2,p=1$bad", "ann", "pw", false},
      {"unknown variant", "$argon2x" + id_phc.substr(9), "ann", "pw", false},
      {"variant name not matching the string", "$argon2i" + id_phc.substr(9), "ann", "pw", false},
      {"embedded NUL after a valid string", id_phc + std::string(1, '\0') + "x", "ann", "pw", false},
      {"SHA-256 lower hex", hex, "ann", "pw", true},
      {"SHA-256 upper hex", upper_hex, "ann", "pw", false},
      {"SHA-256 of another text", sha256_hex("ann:px"), "ann", "pw", false},
      {"SHA-256 cut short", hex.substr(0, 63), "ann", "pw", false},
      {"empty stored value", "", "ann", "pw", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_local_credential(c.stored, c.username, c.password), c.match);
  }
}

// With no key set, or an empty one, whatever is given makes an owner. Otherwise only an exact
// match does, with letter case and spaces counted, and anything else gets the role local.
TEST(FirstSetupRole, SetupKeyRules) {
  struct Case {
    std::optional<std::string> setup_key;
    std::string given;
    const char* role;
  };
  const Case cases[] = {
      {std::nullopt, "", "owner"},
      {std::nullopt, "anything", "owner"},
      {"", "anything", "owner"},
      {"s3cret", "s3cret", "owner"},
      {"s3cret", "", "local"},
      {"s3cret", "S3CRET", "local"},
      {"s3cret", " s3cret", "local"},
      {"s3cret", "s3cret ", "local"},
      {"s3cret", "s3cre", "local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup_key.value_or("(unset)") + " / " + c.given);
    EXPECT_EQ(first_setup_role(c.setup_key, c.given), c.role);
  }
}

// The braces end each ScopedEnv before the next one sets the same variable.
TEST(SetupKeyFromEnv, UnsetOrNotUtf8ReadsAsNone) {
  {
    testing::ScopedEnv env(std::string(kSetupKeyVariable), std::nullopt);
    EXPECT_EQ(setup_key_from_env(), std::nullopt);
  }
  {
    // These two bytes never occur in valid UTF-8.
    testing::ScopedEnv env(std::string(kSetupKeyVariable), "\xff\xfe");
    EXPECT_EQ(setup_key_from_env(), std::nullopt);
  }
  testing::ScopedEnv env(std::string(kSetupKeyVariable), " key ");
  // Spaces are kept, in line with the exact comparison in first_setup_role.
  EXPECT_EQ(setup_key_from_env(), " key ");
}

TEST(UsernameLength, OneTo64Bytes) {
  EXPECT_FALSE(username_length_ok(""));
  EXPECT_TRUE(username_length_ok("a"));
  EXPECT_TRUE(username_length_ok(std::string(64, 'a')));
  EXPECT_FALSE(username_length_ok(std::string(65, 'a')));
  // 64 characters of two bytes each make 128 bytes and are refused; the first 64 bytes, 32
  // characters, pass. The limit counts bytes, not characters.
  std::string two_byte;
  for (int i = 0; i < 64; ++i) two_byte += "\xC3\xA9";  // é
  EXPECT_FALSE(username_length_ok(two_byte));
  EXPECT_TRUE(username_length_ok(two_byte.substr(0, 64)));
}

class LocalCredentialRows : public DatabaseTest {};

TEST_F(LocalCredentialRows, ReadsAndDefaults) {
  EXPECT_EQ(local_credential_exists(), false);
  EXPECT_EQ(read_credential_hash(), std::nullopt);
  // A missing role row reads as local, never as owner.
  EXPECT_EQ(read_local_role(), "local");

  // The value is stored as given, without a check that it is a complete hash.
  ASSERT_TRUE(store_local_credential("$argon2id$x", "owner"));
  EXPECT_EQ(local_credential_exists(), true);
  EXPECT_EQ(read_credential_hash(), "$argon2id$x");
  EXPECT_EQ(read_local_role(), "owner");

  // Presence only: any value of the hash row counts.
  exec_sql("UPDATE app_settings SET value = '' WHERE key = 'launcher_credential_hash';"
           "DELETE FROM app_settings WHERE key = 'launcher_local_role';");
  EXPECT_EQ(local_credential_exists(), true);
  EXPECT_EQ(read_local_role(), "local");
}

TEST_F(LocalCredentialRows, BothRowsOrNeither) {
  // The trigger lets the hash row through and refuses the role row, so the store fails halfway and
  // has to take back what it wrote.
  exec_sql(
      "CREATE TRIGGER refuse_role BEFORE INSERT ON app_settings WHEN NEW.key = 'launcher_local_role' "
      "BEGIN SELECT RAISE(ABORT, 'role write refused'); END;");
  const std::expected<void, std::string> refused = std::unexpected("role write refused");
  EXPECT_EQ(store_local_credential("$argon2id$x", "owner"), refused);
  EXPECT_EQ(local_credential_exists(), false);

  // A change keeps the former pair whole.
  exec_sql("DROP TRIGGER refuse_role;");
  // The trigger must be gone for this first store and return after it, so that the next store
  // fails over an existing pair.
  ASSERT_TRUE(store_local_credential("$argon2id$old", "owner"));
  exec_sql(
      "CREATE TRIGGER refuse_role BEFORE INSERT ON app_settings WHEN NEW.key = 'launcher_local_role' "
      "BEGIN SELECT RAISE(ABORT, 'role write refused'); END;");
  EXPECT_FALSE(store_local_credential("$argon2id$new", "local"));
  EXPECT_EQ(read_credential_hash(), "$argon2id$old");
  EXPECT_EQ(read_local_role(), "owner");
}

// The existence check passes the database error on, so that a failed lookup cannot be mistaken for
// "no credential yet". The role lookup hides the same error behind its default, local.
TEST_F(LocalCredentialRows, ExistenceLookupFailureIsTheDatabaseText) {
  exec_sql("DROP TABLE app_settings;");
  const auto exists = local_credential_exists();
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error(), "no such table: app_settings");
  EXPECT_EQ(read_local_role(), "local");
}

}  // namespace
}  // namespace quilm::panel
