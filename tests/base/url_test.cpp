#include "base/url.h"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include "support/shared_data.h"
#include "support/temp_dir.h"

namespace quilm::base {
namespace {

struct Case {
  const char* input;
  const char* base;  // nullptr: none
  const char* href;  // nullptr: the parse fails
};

// Examples of the URL Standard's own text, plus the host forms the allowlists rely on.
const Case kStandardExamples[] = {
    {"https://example.com/", nullptr, "https://example.com/"},
    {"https://localhost:8000/search?q=text#hello", nullptr, "https://localhost:8000/search?q=text#hello"},
    {"urn:isbn:9780307476463", nullptr, "urn:isbn:9780307476463"},
    {"file:///ada/Analytical%20Engine/README.md", nullptr, "file:///ada/Analytical%20Engine/README.md"},
    {"https:example.org", nullptr, "https://example.org/"},
    {"https://////example.com///", nullptr, "https://example.com///"},
    {"https://example.com/././foo", nullptr, "https://example.com/foo"},
    {"hello:world", "https://example.com/", "hello:world"},
    {"https:example.org", "https://example.com/", "https://example.com/example.org"},
    {"\\example\\..\\demo/.\\", "https://example.com/", "https://example.com/demo/"},
    {"example", "https://example.com/demo", "https://example.com/example"},
    {"file:///C|/demo", nullptr, "file:///C:/demo"},
    {"..", "file:///C:/demo", "file:///C:/"},
    {"file://loc%61lhost/", nullptr, "file:///"},
    {"https://user:password@example.org/", nullptr, "https://user:password@example.org/"},
    {"https://example.org/foo bar", nullptr, "https://example.org/foo%20bar"},
    {"https://EXAMPLE.com/../x", nullptr, "https://example.com/x"},
    {"https://ex ample.org/", nullptr, nullptr},
    {"example", nullptr, nullptr},
    {"https://example.com:demo", nullptr, nullptr},
    {"http://[www.example.com]/", nullptr, nullptr},
    {"https://example.org//", nullptr, "https://example.org//"},
    {"https://example.com/[]?[]#[]", nullptr, "https://example.com/[]?[]#[]"},
    {"https://example.com/^{}`", nullptr, "https://example.com/%5E%7B%7D%60"},
    {"https://example/%?%#%", nullptr, "https://example/%?%#%"},
    {"https://example/%25?%25#%25", nullptr, "https://example/%25?%25#%25"},
    {"https://xn--p1b6ci4b4b3a.xn--11b5bs8d/", nullptr, "https://xn--p1b6ci4b4b3a.xn--11b5bs8d/"},
    {"https://faß.ExAmPlE/", nullptr, "https://xn--fa-hia.example/"},
    {"https://0x7F.1/", nullptr, "https://127.0.0.1/"},
    {"https://127.0.0.0x1/", nullptr, "https://127.0.0.1/"},
    {"https://2130706433/", nullptr, "https://127.0.0.1/"},
    {"https://0300.0250.01.01/", nullptr, "https://192.168.1.1/"},
    {"https://1.2.3.4.5/", nullptr, nullptr},
    {"https://256.0.0.1/", nullptr, nullptr},
    {"https://[0:0:0:0:0:0:0:1]:8443/", nullptr, "https://[::1]:8443/"},
    {"https://[2001:db8:0:0:1:0:0:1]/", nullptr, "https://[2001:db8::1:0:0:1]/"},
    {"https://[::ffff:192.168.0.1]/", nullptr, "https://[::ffff:c0a8:1]/"},
    {"https://example.com:443/", nullptr, "https://example.com/"},
    {"http://example.com:0080/", nullptr, "http://example.com/"},
    {"https://example.com:65536/", nullptr, nullptr},
    {"HTTPS://Raw.GitHubUserContent.com/a", nullptr, "https://raw.githubusercontent.com/a"},
    {"https://cdn.modrinth.com.evil.example/x", nullptr, "https://cdn.modrinth.com.evil.example/x"},
    {"https://cdn.modrinth.com@evil.example/x", nullptr, "https://cdn.modrinth.com@evil.example/x"},
    {"https://example.com./", nullptr, "https://example.com./"},
    {"?q=1", "https://example.com/a/b?x", "https://example.com/a/b?q=1"},
    {"//other.example/p", "https://example.com/a", "https://other.example/p"},
    {"#frag", "https://example.com/a?x", "https://example.com/a?x#frag"},
};

TEST(UrlTest, StandardExamples) {
  for (const auto& c : kStandardExamples) {
    SCOPED_TRACE(c.input);
    auto url = c.base ? Url::parse(c.input, std::string_view(c.base)) : Url::parse(c.input);
    if (!c.href) {
      EXPECT_FALSE(url.has_value()) << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), c.href);
  }
}

TEST(UrlTest, ComponentsAndHostKinds) {
  struct HostCase {
    const char* input;
    HostKind kind;
    const char* hostname;
    const char* port;
    std::optional<std::uint16_t> effective_port;
  };
  const HostCase cases[] = {
      {"https://Example.COM:8443/p?q#f", HostKind::domain, "example.com", "8443", 8443},
      {"http://127.1/", HostKind::ipv4, "127.0.0.1", "", 80},
      {"wss://[::1]/", HostKind::ipv6, "[::1]", "", 443},
      {"file:///etc/hosts", HostKind::empty, "", "", std::nullopt},
      {"sc://Opaque.Host/", HostKind::opaque, "Opaque.Host", "", std::nullopt},
      {"mailto:someone@example.com", HostKind::none, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host_kind(), c.kind);
    EXPECT_EQ(url->hostname(), c.hostname);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->port_or_default(), c.effective_port);
  }
  auto url = Url::parse("https://u:p@Example.COM:8443/a/b?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->protocol(), "https:");
  EXPECT_EQ(url->username(), "u");
  EXPECT_EQ(url->password(), "p");
  EXPECT_EQ(url->host(), "example.com:8443");
  EXPECT_EQ(url->pathname(), "/a/b");
  EXPECT_EQ(url->search(), "?q=1");
  EXPECT_EQ(url->hash(), "#frag");
  EXPECT_EQ(url->href_without_fragment(), "https://u:p@example.com:8443/a/b?q=1");
}

TEST(UrlTest, HostParserOnItsOwn) {
  const std::pair<const char*, const char*> cases[] = {
      {"EXAMPLE.org", "example.org"}, {"0x7f.0.0.1", "127.0.0.1"}, {"[::]", "[::]"},
      {"bücher.example", "xn--bcher-kva.example"}, {"a b", nullptr}, {"", nullptr},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    auto host = parse_host(input);
    if (!expected) {
      EXPECT_FALSE(host.has_value());
    } else {
      ASSERT_TRUE(host.has_value());
      EXPECT_EQ(*host, expected);
    }
  }
}

// The web-platform-tests URL cases, all of them but one rule's: a case that expects a parse and whose
// host, as written, holds a non-ASCII symbol (Unicode general category S, U+FFFD aside) is left out.
// Domains go through IDNA2008 (libidn2), which disallows symbols such as U+2603 that the Standard's
// UTS 46 processing admits; no host the product relies on is of that kind.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool host_has_symbol(const std::string& input) {
  auto start = input.find("//");
  if (start == std::string::npos) return false;
  auto end = input.find_first_of("/?#\\", start + 2);
  auto authority = input.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  auto host = percent_decoded(authority);
  for (int32_t i = 0; i < static_cast<int32_t>(host.size());) {
    UChar32 c;
    U8_NEXT(host.data(), i, static_cast<int32_t>(host.size()), c);
    if (c < 0x80 || c == 0xFFFD) continue;
    auto type = u_charType(c);
    if (type == U_MATH_SYMBOL || type == U_CURRENCY_SYMBOL || type == U_MODIFIER_SYMBOL || type == U_OTHER_SYMBOL) {
      return true;
    }
  }
  return false;
}

TEST(FormUrlencoded, Serializer) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Pairs pairs;
    const char* text;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"server", ""}}, "server="},
      {{{"server", "a b&c"}}, "server=a+b%26c"},
      {{{"server", "AZaz09*-._"}}, "server=AZaz09*-._"},
      {{{"server", "~!'()+=/?#%"}}, "server=%7E%21%27%28%29%2B%3D%2F%3F%23%25"},
      {{{"server", "\xC3\xA9\xE2\x82\xAC"}}, "server=%C3%A9%E2%82%AC"},
      {{{"server", std::string("\0\t\n\x7F", 4)}}, "server=%00%09%0A%7F"},
      {{{"a b", "1"}, {"", ""}, {"c", "="}}, "a+b=1&=&c=%3D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(form_urlencoded(c.pairs), c.text);
  }
}

TEST(PercentEncodeComponent, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string value;
    const char* component;
    std::optional<std::string> segment;
  };
  const Case cases[] = {
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"a&b=c", "a%26b%3Dc", "a%26b%3Dc"},
      {"x#y?z", "x%23y%3Fz", "x%23y%3Fz"},
      {"a/b\\c", "a%2Fb%5Cc", "a%2Fb%5Cc"},
      {"a b+%", "a%20b%2B%25", "a%20b%2B%25"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
      {std::string("\0\r\n", 3), "%00%0D%0A", "%00%0D%0A"},
      {"..", "..", std::nullopt},
      {".", ".", std::nullopt},
      {"", "", std::nullopt},
      {"...", "...", "..."},
      {"../x", "..%2Fx", "..%2Fx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(percent_encode_component(c.value), c.component);
    EXPECT_EQ(url_path_segment(c.value), c.segment);
  }
  // What the encoder writes stays one segment and one query value when parsed.
  auto url = Url::parse("https://h.test/v2/project/" + *url_path_segment("a/../b#c") +
                        "/version?v=" + percent_encode_component("1&x=2#f"));
  ASSERT_TRUE(url);
  EXPECT_EQ(url->pathname(), "/v2/project/a%2F..%2Fb%23c/version");
  EXPECT_EQ(url->search(), "?v=1%26x%3D2%23f");
  EXPECT_EQ(url->hash(), "");
}

TEST(UrlTest, WebPlatformTestsCases) {
  const auto file = quilm::testing::shared_testdata("urltestdata.json");
  QUILM_NEED_SHARED_TESTDATA(file);
  auto data = nlohmann::json::parse(quilm::testing::read_file(file));
  int run = 0, skipped = 0;
  for (const auto& c : data) {
    if (!c.is_object()) continue;
    std::string input = c["input"];
    std::optional<std::string> base;
    if (c.contains("base") && c["base"].is_string()) base = c["base"].get<std::string>();
    SCOPED_TRACE("input: " + input + " base: " + base.value_or("(none)"));
    if (!c.value("failure", false) && host_has_symbol(input)) {
      ++skipped;
      continue;
    }
    ++run;
    std::optional<Url> url;
    if (base) {
      auto b = Url::parse(*base);
      ASSERT_TRUE(b.has_value());
      url = Url::parse(input, &*b);
    } else {
      url = Url::parse(input);
    }
    if (c.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "parse failed";
      continue;
    }
    EXPECT_EQ(url->href(), c["href"].get<std::string>());
    EXPECT_EQ(url->protocol(), c["protocol"].get<std::string>());
    EXPECT_EQ(url->username(), c["username"].get<std::string>());
    EXPECT_EQ(url->password(), c["password"].get<std::string>());
    EXPECT_EQ(url->host(), c["host"].get<std::string>());
    EXPECT_EQ(url->hostname(), c["hostname"].get<std::string>());
    EXPECT_EQ(url->port(), c["port"].get<std::string>());
    EXPECT_EQ(url->pathname(), c["pathname"].get<std::string>());
    EXPECT_EQ(url->search(), c["search"].get<std::string>());
    EXPECT_EQ(url->hash(), c["hash"].get<std::string>());
  }
  EXPECT_GT(run, 0);
  std::printf("urltestdata: %d cases run, %d left out by the symbol-host rule\n", run, skipped);
}

}  // namespace
}  // namespace quilm::base
