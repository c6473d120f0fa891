/*
 * Checks a problem report, sends it to the panel and turns the reply into JSON text or a message
 * to show. submit_problem_report tidies the title, description and severity in place, so the body
 * is built from the same values that were checked. The field checks, the token and the base URL
 * come before the client, and the first failure ends the call with nothing sent. After the
 * exchange the status decides: 2xx gives JSON, 422 a validation message, anything else the bare
 * number.
 */
#include "panel/problem_report.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_decode.h"
#include "base/json_write.h"
#include "base/lower_case.h"
#include "base/reply_caps.h"
#include "base/utf8.h"
#include "panel/panel_client.h"
#include "panel/panel_url.h"
#include "panel/session_store.h"

namespace quilm::panel {
namespace {

constexpr std::size_t kMinDescriptionBytes = 20;
constexpr std::array<std::string_view, 4> kSeverities = {"low", "medium", "high", "critical"};

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

bool known_severity(std::string_view severity) {
  for (const auto known : kSeverities) {
    if (severity == known) return true;
  }
  return false;
}

}  // namespace

// An absent optional still writes its member, as empty text or, for "os", the platform name, so
// the body has the same seven members each time.
std::string problem_report_body(const ProblemReport& report) {
  base::json::Writer w;
  w.object([&] {
    w.field("app_version", report.app_version.value_or(""))
        .field("client", "quilm")
        .field("description", report.description)
        .field("os", report.os.value_or(std::string(kReportPlatformName)))
        .field("page_url", report.page_url.value_or(""))
        .field("severity", report.severity)
        .field("title", report.title);
  });
  return w.take();
}

// Looks for a message in "errors", then in "message", then falls back to a fixed text.
// {"errors":{"b":["x"],"a":["y","z"]}} gives "y", because "a" sorts before "b" and only its first
// entry is used. A body that is not JSON becomes null and reaches the fallback.
std::string validation_text(std::string_view body) {
  // nlohmann::json keeps object members sorted by key in byte order.
  const auto value = base::json::parse_untrusted(body).value_or(nlohmann::json());
  if (value.is_object()) {
    if (const auto errors = value.find("errors"); errors != value.end() && errors->is_object() && !errors->empty()) {
      const auto& first = errors->begin().value();
      if (first.is_array() && !first.empty()) {
        // A first entry that is not text ends the search here, without a look at "message"; an
        // empty list goes on to it.
        return first.front().is_string() ? first.front().get<std::string>() : "Invalid input";
      }
    }
    if (const auto message = value.find("message"); message != value.end() && message->is_string()) {
      return message->get<std::string>();
    }
  }
  return "Invalid input (422)";
}

boost::asio::awaitable<std::expected<std::string, std::string>> submit_problem_report(ProblemReport report) {
  report.title = std::string(base::trim_white_space(report.title));
  if (report.title.empty()) co_return fail("Subject is required.");
  report.description = std::string(base::trim_white_space(report.description));
  // Bytes, not characters: never stricter than the dialog's count of 20 characters.
  if (report.description.size() < kMinDescriptionBytes) {
    co_return fail("Please describe the issue in at least 20 characters.");
  }
  // Lowered before the check, so "High" is accepted, and the lowered form is what gets sent.
  report.severity = base::unicode_lower(report.severity);
  if (!known_severity(report.severity)) co_return fail("Severity must be one of: low, medium, high, critical.");
  const auto token = session_access_token();
  if (!token) co_return fail("Not signed in. Sign in to file a bug report.");
  const auto base = panel_base_url();
  if (!base) co_return fail(base.error());

  const auto client = build_command_client(PanelRequest::bug_report);
  if (!client) co_return fail("HTTP client init failed: " + client.error().text());
  auto request =
      panel_request(*client, PanelRequest::bug_report, panel_request_url(*base, PanelRequest::bug_report), *token);
  request.json(problem_report_body(report));
  auto response = co_await request.send();
  if (!response) co_return fail("Network error: " + response.error().text());

  // By the reply's charset; a body that does not arrive whole reads as empty.
  auto text = co_await response->text(base::http::kPanelReplyCap);
  const std::string body = text ? std::move(*text) : std::string();
  const int status = response->status();
  if (status >= 200 && status <= 299) {
    auto value = base::json::compact_json(body);
    // The status alone makes the report a success: with an empty, incomplete or non-JSON body,
    // this fixed object is returned instead.
    co_return value ? std::move(*value) : std::string(R"({"status":"received"})");
  }
  // If the body was lost, validation_text gets empty text and the message is "Invalid input
  // (422)".
  if (status == 422) co_return fail(validation_text(body));
  co_return fail(fmt::format("Submit failed: HTTP {}", status));
}

}  // namespace quilm::panel
