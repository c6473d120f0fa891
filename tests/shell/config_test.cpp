/*
 * The generated application context is compared with literal expectations: identity, the single
 * window, the content security policy and the self-update settings. All tests read the same
 * context, built on first use by built_context() and constant afterwards, so they can run in any
 * order. The script hash is also recomputed from the bridge script with OpenSSL, which ties the
 * policy text to the bytes it must admit.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/minisign.h"
#include "built_context.h"
#include "core/app_identity.h"
#include "shell/app_context.h"

namespace quilm::shell {
namespace {

// The version and identifier are checked against both a literal and the core constant, so a
// version change has to be made in the configuration, the constant and this test together.
TEST(AppConfiguration, IdentityMatchesTheApplication) {
  const AppContext& c = built_context();
  EXPECT_EQ(c.name, "QUILM");
  EXPECT_EQ(c.version, "0.1.6");
  EXPECT_EQ(c.version, core::kAppVersion);  // the crash reports' version text
  EXPECT_EQ(c.identifier, "com.cindermoorex.quilm");
  EXPECT_EQ(c.identifier, core::kAppIdentifier);
  EXPECT_EQ(c.package_name, "quilm-launcher");
  EXPECT_EQ(c.description, "QUILM \u2014 Dedicated Server Launcher");
}

TEST(AppConfiguration, TheOneWindow) {
  const WindowConfig& w = built_context().window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "QUILM");
  EXPECT_EQ(w.width, 1400);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(w.min_width, 1000);
  EXPECT_EQ(w.min_height, 700);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.decorations);
  // The same colour as the background in the embedded preflash stylesheet, #06070a, fully opaque.
  EXPECT_EQ(w.background.r, 0x06);
  EXPECT_EQ(w.background.g, 0x07);
  EXPECT_EQ(w.background.b, 0x0A);
  EXPECT_EQ(w.background.a, 0xFF);
  EXPECT_TRUE(w.visible && w.focus && w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.shadow);
  EXPECT_TRUE(w.drag_drop);
}

TEST(AppConfiguration, SecurityPolicyText) {
  EXPECT_EQ(built_context().csp,
            "default-src 'self'; "
            "connect-src ipc: http://ipc.localhost https://cindermoorex.com https:; "
            "script-src 'self'; "
            "style-src 'self'; "
            "img-src 'self' data: asset: https://asset.localhost https://cindermoorex.com https:; "
            "media-src https://cindermoorex.com https: blob: data:");
}

TEST(AppConfiguration, HtmlPolicyAddsTheInlineScriptHash) {
  const AppContext& c = built_context();
  // The length is 8 for the opening quote and "sha256-", 44 for the Base64 of a 32-byte digest,
  // and 1 for the closing quote. As 32 leaves a remainder of 2 when divided by 3, the Base64 ends
  // in exactly one "=".
  ASSERT_EQ(c.index_script_hash.size(), 53u);
  EXPECT_TRUE(c.index_script_hash.starts_with("'sha256-"));
  EXPECT_TRUE(c.index_script_hash.ends_with("='"));
  EXPECT_EQ(html_security_policy(c),
            "default-src 'self'; "
            "connect-src ipc: http://ipc.localhost https://cindermoorex.com https:; "
            "script-src 'self' " +
                c.index_script_hash +
                "; "
                "style-src 'self'; "
                "img-src 'self' data: asset: https://asset.localhost https://cindermoorex.com https:; "
                "media-src https://cindermoorex.com https: blob: data:");
}

// The hash covers the exact bytes of bridge_script, so even a whitespace change in the script
// needs a new hash, or the browser would refuse to run it under this policy.
TEST(AppConfiguration, InlineScriptHashIsTheBridgeScriptDigest) {
  const AppContext& c = built_context();
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(c.bridge_script.data(), c.bridge_script.size(), digest, &size, EVP_sha256(), nullptr);
  // EVP_EncodeBlock writes 44 characters and a terminating NUL for 32 bytes, which is why the
  // buffer can be read as a C string below.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, 32);
  EXPECT_EQ(c.index_script_hash, "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'");
}

TEST(AppConfiguration, SelfUpdateSettings) {
  const UpdaterConfig& u = built_context().updater;
  EXPECT_TRUE(u.active);
  ASSERT_EQ(u.endpoints.size(), 1u);
  EXPECT_TRUE(u.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(u.endpoints[0].ends_with("/latest.json"));
  EXPECT_EQ(u.windows_install_mode, "passive");
  // The key is a build setting; a build without one has an empty key and no self-update.
  if (u.pubkey.empty()) return;
  // The setting is the Base64 of the whole minisign key file, comment line included, so it is
  // decoded once here before the key parser sees the text.
  const auto file = base::base64_decode(u.pubkey);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->starts_with("untrusted comment: "));
  EXPECT_TRUE(base::minisign::read_public_key(*file));
}

}  // namespace
}  // namespace quilm::shell
