/*
 * Checks that status_text joins a code with its standard phrase, and that 599, which has none,
 * gets a fixed placeholder.
 */
#include "base/http_status.h"

#include <utility>

#include <gtest/gtest.h>

namespace quilm::base::http {
namespace {

TEST(HttpStatusText, StandardAndUnknownCodes) {
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"}, {404, "404 Not Found"}, {503, "503 Service Unavailable"}, {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

}  // namespace
}  // namespace quilm::base::http
