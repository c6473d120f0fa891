// Reply bodies read as JSON: a value, or a decode failure for anything the reader refuses (never a crash).

#include "base/http.h"

#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"
#include "support/https_server.h"

namespace quilm::base::http {
namespace {

// Arrays nested to the given depth: deep(3) is "[[[]]]".
std::string deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each body is served under its index as the path, so the request goes through a real client
// before json() reads it. 128 levels must still parse; 100000 must come back as an error and not
// use up the stack.
TEST(HttpJson, DeepOrBrokenRepliesFailAsDecodeErrors) {
  struct {
    const char* name;
    std::string body;
    const char* detail;  // nullptr: read
  } const cases[] = {
      {"object", R"({"a":[1,2]})", nullptr},
      {"at the limit", deep(128), nullptr},
      {"nested 100000 deep", deep(100000), "recursion limit exceeded"},
      {"not JSON", "<html>", "parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
                             "last read: '<'"},
  };
  testing::FakeHttpServer server;
  for (std::size_t i = 0; i < std::size(cases); ++i) server.answer("/" + std::to_string(i), {200, cases[i].body});
  auto client = Client::build({});
  ASSERT_TRUE(client);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/" + std::to_string(i);
    // The cap of 1 MiB lies above the largest body, 200000 bytes for the deepest one, so the
    // parser gives the verdict and not the size limit.
    auto outcome = testing::block_on([&]() -> boost::asio::awaitable<Result<nlohmann::json>> {
      auto response = co_await client->get(url).send();
      if (!response) co_return std::unexpected(response.error());
      co_return co_await response->json(1 << 20);
    }());
    if (c.detail == nullptr) {
      ASSERT_TRUE(outcome) << outcome.error().text();
      EXPECT_EQ(*outcome, nlohmann::json::parse(c.body));
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind(), ErrorKind::decode);
      // text() is the same for both failures; the parser's own reason is in detail(), so the two
      // are checked apart.
      EXPECT_EQ(outcome.error().text(), "error decoding response body");
      EXPECT_EQ(outcome.error().detail(), c.detail);
    }
  }
}

}  // namespace
}  // namespace quilm::base::http
