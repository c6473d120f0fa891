#pragma once
// Problem reports to the panel, sent as the signed-in panel user with a client of their own (15 s for
// the whole request). Nothing is stored. The caller checks sign-in first.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace quilm::panel {

struct ProblemReport {
  std::string title;
  std::string description;
  std::string severity;
  std::optional<std::string> page_url;
  std::optional<std::string> app_version;
  std::optional<std::string> os;  // none: the running platform's name
};

// The operating system a report names when the page gives none.
inline constexpr std::string_view kReportPlatformName = "linux";

// The request body: seven texts, keys in byte order, written compactly. Title and description as
// given here (the caller trims them), severity as given.
std::string problem_report_body(const ProblemReport& report);

// Checks the fields (White_Space-trimmed title not empty, trimmed description of 20 bytes or more,
// severity lower-cased one of low/medium/high/critical), then the session's panel token and the base
// URL, and sends the report. Result: the reply's JSON value for a 2xx reply, {"status":"received"}
// when that body is no JSON. Errors, in the order they can arise: "Subject is required.", "Please
// describe the issue in at least 20 characters.", "Severity must be one of: low, medium, high,
// critical.", "Not signed in. Sign in to file a bug report.", the base-URL error, "HTTP client init
// failed: {}", "Network error: {}", the 422 texts, "Submit failed: HTTP {}".
boost::asio::awaitable<std::expected<std::string, std::string>> submit_problem_report(ProblemReport report);

// The error text of a 422 reply body: the first text of the `errors` member with the smallest key,
// "Invalid input" when that array starts with something else, else `message`, else
// "Invalid input (422)".
std::string validation_text(std::string_view body);

}  // namespace quilm::panel
