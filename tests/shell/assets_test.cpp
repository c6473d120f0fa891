/*
 * These tests cover the path from a request to an embedded file: a lookup maps the request to a
 * table entry, which is then served decompressed or, where the client accepts it, in its stored
 * compressed form. Small tables built by FakeTable pin the lookup and fallback rules, because each
 * file's content equals its key and shows which entry answered. The later tests use the real
 * embedded table and check its file names, the order of links in the page, the window icons and
 * the logo's PNG header.
 */
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "brotli_blob.h"
#include "shell/assets.h"

namespace quilm::shell {
namespace {

// A small table of our own: every key answers with its own name as content.
struct FakeTable {
  // The entries are built in a second loop, after keys_ and blobs_ are complete, so no later
  // push_back can relocate an element that an entry was made from.
  explicit FakeTable(std::vector<std::string> keys) : keys_(std::move(keys)) {
    for (const auto& k : keys_) blobs_.push_back(brotli_blob(k));
    for (std::size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], blobs_[i]});
  }
  // The table is built over entries_, so callers keep the FakeTable alive while they use what this
  // returns.
  AssetTable table() const { return AssetTable{entries_}; }

 private:
  std::vector<std::string> keys_;
  std::vector<std::vector<unsigned char>> blobs_;
  std::vector<EmbeddedAsset> entries_;
};

// A path is tried as itself, then with ".html", then with "/index.html" appended, and at last
// falls back to "/index.html". The keys hold both "/about" and "/about.html" to prove the first
// step wins, while "/docs" has neither of the first two forms and reaches the third. The query and
// fragment are cut off and percent escapes decoded before matching, so "/%61pp.js" finds
// "/app.js". The fallback does not look at the extension: "/missing.png" also gets the index.
TEST(AssetLookup, FollowsTheLookupOrder) {
  const FakeTable fake({"/index.html", "/about.html", "/about", "/guide.html", "/docs/index.html", "/app.js"});
  const AssetTable table = fake.table();
  const struct {
    const char* request;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/about", "/about"},  // P itself before P + ".html"
      {"/guide", "/guide.html"},
      {"/docs", "/docs/index.html"},
      {"/app.js", "/app.js"},
      {"/servers/minecraft-main", "/index.html"},  // a client-side route
      {"/servers/x/console", "/index.html"},
      {"/app.js?v=2#top", "/app.js"},
      {"/missing.png", "/index.html"},
      {"/%61pp.js", "/app.js"},
  };
  for (const auto& c : cases) {
    const EmbeddedAsset* hit = lookup_asset(table, c.request);
    // ASSERT rather than EXPECT, because the next line dereferences hit.
    ASSERT_NE(hit, nullptr) << c.request;
    EXPECT_EQ(hit->key, c.key) << c.request;
  }
}

// The fallback is itself a lookup of "/index.html", so a table without that key yields a null
// entry, and serving turns that into an empty optional.
TEST(AssetLookup, NoIndexMeansNoAnswerForUnknownPaths) {
  const FakeTable fake({"/app.js"});
  EXPECT_EQ(lookup_asset(fake.table(), "/nothing"), nullptr);
  EXPECT_FALSE(serve_asset(fake.table(), "/nothing").has_value());
}

// The second round must give the same answer as the first, so serving may not use up or alter the
// stored blob. The body equals the key because FakeTable compresses the key as content.
TEST(AssetServing, DecompressesEachRequest) {
  const FakeTable fake({"/index.html", "/app.js"});
  for (int round = 0; round < 2; ++round) {
    auto served = serve_asset(fake.table(), "/app.js");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "/app.js");
    EXPECT_EQ(served->content_type, "text/javascript");
  }
}

// The request "/" does find the entry, so the empty result comes from the failed decompression and
// not from a missed lookup.
TEST(AssetServing, CorruptBlobIsNotServed) {
  const unsigned char junk[] = {0xff, 0x00, 0x13, 0x37};
  const EmbeddedAsset entries[] = {{"/index.html", junk}};
  EXPECT_FALSE(serve_asset(AssetTable{entries}, "/").has_value());
  EXPECT_FALSE(brotli_decompress(junk).has_value());
}

// Codings are compared without regard to case and as whole names, so "x-gzip" is not gzip and
// "brotli" is not br. A weight of zero in any spelling refuses a coding, while 0.001 still accepts
// it. "*" stands for codings the header does not name: in "*, br;q=0" the explicit entry refuses
// br and the star admits gzip. Empty list items and stray spaces are skipped.
TEST(AssetEncodings, FollowTheAcceptEncodingHeader) {
  const struct {
    const char* header;
    bool br, gzip;
  } cases[] = {
      {"", false, false},
      {"gzip, deflate, br, zstd", true, true},
      {"gzip, deflate", false, true},
      {"BR", true, false},
      {"br;q=0, gzip;q=0.5", false, true},
      {"br; q=0.000, gzip", false, true},
      {"br;q=0.001", true, false},
      {"*", true, true},
      {"*;q=0", false, false},
      {"*, br;q=0", false, true},
      {"identity", false, false},
      {"x-gzip, brotli", false, false},
      {" gzip ; q=1 ,, br", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepts_encoding(c.header, "br"), c.br) << c.header;
    EXPECT_EQ(accepts_encoding(c.header, "gzip"), c.gzip) << c.header;
  }
}

// Brotli wins over gzip when both are accepted, even though the header here lists gzip first. The
// body must be the stored bytes unchanged, and a client that accepts neither gets the decompressed
// file with an empty encoding.
TEST(AssetEncodings, StoredFormsGoOutAsTheyAre) {
  const auto& table = embedded_assets();
  const EmbeddedAsset* page = lookup_asset(table, "/");
  ASSERT_NE(page, nullptr);
  const auto as_text = [](std::span<const unsigned char> b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  auto br = serve_encoded_asset(table, "/servers/x", "gzip, br");
  ASSERT_TRUE(br);
  EXPECT_EQ(br->key, "/index.html");
  EXPECT_EQ(br->content_type, "text/html");
  EXPECT_EQ(br->content_encoding, "br");
  EXPECT_EQ(br->body(), as_text(page->brotli));
  auto gz = serve_encoded_asset(table, "/", "gzip");
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->content_encoding, "gzip");
  EXPECT_EQ(gz->body(), as_text(page->gzip));
  // Every gzip stream starts with these two bytes, so this checks that the stored form is really
  // gzip and not merely equal to the table's field.
  EXPECT_TRUE(gz->body().starts_with("\x1f\x8b"));
  auto plain = serve_encoded_asset(table, "/", "identity");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->content_encoding, "");
  EXPECT_EQ(plain->body(), serve_asset(table, "/")->body);

  // A table without gzip forms (a test's own) answers a gzip-only client with the decoded file.
  const FakeTable fake({"/index.html", "/app.js"});
  auto fallback = serve_encoded_asset(fake.table(), "/app.js", "gzip");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->content_encoding, "");
  EXPECT_EQ(fallback->body(), "/app.js");
  // The temporary FakeTable lives until the end of the full expression, which covers the call that
  // reads its table.
  EXPECT_FALSE(serve_encoded_asset(FakeTable({"/app.js"}).table(), "/nothing", "br").has_value());
}

// Only a dot in the last path segment starts an extension, so "/dir.d/file" has none and gets the
// generic binary type. Case is ignored, as "/images/LOGO.PNG" shows.
TEST(ContentTypes, FollowTheExtension) {
  const struct {
    const char* key;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/preflash.css", "text/css"},
      {"/assets/index-AbC123.js", "text/javascript"},
      {"/assets/index-AbC123.css", "text/css"},
      {"/images/quilm-logo.png", "image/png"},
      {"/images/LOGO.PNG", "image/png"},
      {"/icon.svg", "image/svg+xml"},
      {"/data.json", "application/json"},
      {"/font.woff2", "font/woff2"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.key), c.type) << c.key;
}

// The table the build embedded from the web build under ui/.
TEST(EmbeddedAssets, HoldTheFiveFilesOfTheWebBuild) {
  const auto entries = embedded_assets().entries();
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.emplace_back(e.key);
  ASSERT_EQ(keys.size(), 5u) << ::testing::PrintToString(keys);
  // The script and stylesheet carry a build-dependent part in their names, so they are matched by
  // pattern. Together with the three fixed names below, one match of each accounts for all five
  // keys.
  const std::regex script(R"(^/assets/index-[A-Za-z0-9_-]+\.js$)");
  const std::regex style(R"(^/assets/index-[A-Za-z0-9_-]+\.css$)");
  int scripts = 0, styles = 0;
  for (const auto& k : keys) {
    scripts += std::regex_match(k, script);
    styles += std::regex_match(k, style);
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
  for (const char* fixed : {"/index.html", "/preflash.css", "/images/quilm-logo.png"})
    EXPECT_NE(embedded_assets().find(fixed), nullptr) << fixed;
}

TEST(EmbeddedAssets, PreflashStylesheetIs164Bytes) {
  auto served = serve_asset(embedded_assets(), "/preflash.css");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body.size(), 164u);
  EXPECT_EQ(served->content_type, "text/css");
  for (const char* part : {"html,", "body,", "#root", "background: #06070a;", "height: 100%;", "margin: 0;",
                           "padding: 0;"})
    EXPECT_NE(served->body.find(part), std::string::npos) << part;
}

TEST(EmbeddedAssets, IndexLinksPreflashThenScriptThenStylesheet) {
  auto served = serve_asset(embedded_assets(), "/");
  ASSERT_TRUE(served);
  const std::string& html = served->body;
  EXPECT_EQ(served->key, "/index.html");
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<meta charset=\"UTF-8\""), std::string::npos);
  EXPECT_NE(html.find("content=\"width=device-width, initial-scale=1.0\""), std::string::npos);
  EXPECT_NE(html.find("<title>QUILM</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  // If the link is missing, find returns npos, the largest size_t, and the order check below fails
  // as well.
  const auto preflash = html.find("href=\"/preflash.css\"");
  std::smatch script, style;
  ASSERT_TRUE(std::regex_search(html, script,
                                std::regex(R"(<script type="module" crossorigin src="(/assets/index-[^"]+\.js)\">)")));
  ASSERT_TRUE(std::regex_search(html, style, std::regex(R"(<link rel="stylesheet" crossorigin href="(/assets/index-[^"]+\.css)\">)")));
  // position(0) is the signed offset of the whole match, hence the cast before comparing it with a
  // size_t.
  EXPECT_LT(preflash, static_cast<std::size_t>(script.position(0)));
  EXPECT_LT(script.position(0), style.position(0));
  // The names in the page are the ones in the table.
  EXPECT_NE(embedded_assets().find(script[1].str()), nullptr);
  EXPECT_NE(embedded_assets().find(style[1].str()), nullptr);
}

// Starting previous at 0 makes the loop demand positive, strictly growing sizes, so front() is the
// smallest icon and back() the largest. Pixels take four bytes each: a 16-pixel icon needs 16 * 16
// * 4 = 1024 bytes.
TEST(EmbeddedAssets, WindowIconsAreTheLogoAtIconSizes) {
  const auto icons = embedded_window_icons();
  ASSERT_FALSE(icons.empty());
  int previous = 0;
  for (const IconImage& icon : icons) {
    EXPECT_GT(icon.size, previous);
    previous = icon.size;
    ASSERT_EQ(icon.rgba.size(), static_cast<std::size_t>(icon.size) * icon.size * 4) << icon.size;
    std::size_t opaque = 0;
    // Alpha is the fourth byte of each pixel, so the walk starts at 3 and steps by 4. At least one
    // fully opaque pixel rules out a blank image.
    for (std::size_t i = 3; i < icon.rgba.size(); i += 4) opaque += icon.rgba[i] == 255;
    EXPECT_GT(opaque, 0u) << icon.size;
  }
  EXPECT_EQ(icons.front().size, 16);
  EXPECT_GE(icons.back().size, 128);
}

TEST(EmbeddedAssets, LogoIs1024SquareRgbaPng) {
  auto served = serve_asset(embedded_assets(), "/images/quilm-logo.png");
  ASSERT_TRUE(served);
  const std::string& png = served->body;
  // The signature (8 bytes), chunk length (4), chunk type (4), IHDR data (13) and checksum (4) add
  // up to 33, so every offset read below is in range.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // PNG stores numbers with the high byte first. The casts to unsigned char keep bytes above 0x7f
  // from being sign-extended; 00 00 04 00 gives 4 << 8 = 1024.
  const auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 1024u);
  EXPECT_EQ(be32(20), 1024u);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 6);  // colour type: RGBA
}

}  // namespace
}  // namespace quilm::shell
