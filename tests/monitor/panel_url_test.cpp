/*
 * Checks how a configured value becomes the panel's base URL or an error text. The first test
 * feeds a table of values to resolve_panel_base_url; the second goes through panel_base_url, which
 * takes the value from the process environment. Both build the expected error with refused.
 */
#include "panel/panel_url.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quilm::panel {
namespace {

using Answer = std::expected<std::string, std::string>;

// The value is echoed exactly as it was given, including an upper-case scheme, so the whole
// message can be compared.
Answer refused(const std::string& value) {
  return std::unexpected("VELMORACP_URL must use HTTPS for non-local hosts (got: " + value + ")");
}

TEST(PanelBaseUrl, Resolution) {
  const std::string def(kDefaultPanelBaseUrl);
  const std::string short_form = panel_short_base_url();
  EXPECT_EQ(def, "https://www.cindermoorex.com");
  EXPECT_EQ(short_form, "https://cindermoorex.com");

  struct Case {
    std::optional<std::string> value;
    Answer expected;
  };
  const Case cases[] = {
      {std::nullopt, def},
      {short_form, def},
      {short_form + "/", def},
      {short_form + "//", short_form + "//"},
      {def + "/", def + "/"},
      {"https://panel.example.org/", "https://panel.example.org/"},
      {"https://10.0.0.5:8443/prefix", "https://10.0.0.5:8443/prefix"},
      {"http://localhost", "http://localhost"},
      {"http://localhost:8080/base", "http://localhost:8080/base"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://localhost.evil.example", refused("http://localhost.evil.example")},
      {"http://127.0.0.1.evil.example/", refused("http://127.0.0.1.evil.example/")},
      {"http://localhostx:80", refused("http://localhostx:80")},
      {"http://127.0.0.2", refused("http://127.0.0.2")},
      {"http://[::1]:8080", refused("http://[::1]:8080")},
      {"http://192.168.1.10", refused("http://192.168.1.10")},
      {"HTTP://panel.example.org", refused("HTTP://panel.example.org")},
      {"http://user@panel.example.org", refused("http://user@panel.example.org")},
      {"ftp://panel.example.org", "ftp://panel.example.org"},
      {"panel.example.org", "panel.example.org"},
      {"", ""},
      {" https://panel.example.org ", " https://panel.example.org "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EXPECT_EQ(resolve_panel_base_url(c.value), c.expected);
  }
}

// The variable changes between calls without any reset, so a value cached by the first call would
// fail the next check. It is unset at the end because the environment is shared with later tests.
TEST(PanelBaseUrl, ReadsTheEnvironmentOnEveryCall) {
  ::unsetenv("VELMORACP_URL");
  EXPECT_EQ(panel_base_url(), Answer(std::string(kDefaultPanelBaseUrl)));
  ::setenv("VELMORACP_URL", "http://127.0.0.1:7", 1);
  EXPECT_EQ(panel_base_url(), Answer("http://127.0.0.1:7"));
  ::setenv("VELMORACP_URL", "http://example.org", 1);
  EXPECT_EQ(panel_base_url(), refused("http://example.org"));
  ::setenv("VELMORACP_URL", "https://\xff\xfe.example", 1);  // not UTF-8: the default
  EXPECT_EQ(panel_base_url(), Answer(std::string(kDefaultPanelBaseUrl)));
  ::unsetenv("VELMORACP_URL");
}

}  // namespace
}  // namespace quilm::panel
