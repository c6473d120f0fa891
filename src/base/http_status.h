#pragma once
// HTTP status codes as the error texts show them.

#include <string>
#include <string_view>

namespace quilm::base::http {

// "503 Service Unavailable"; a code without a standard reason gives "599 <unknown status code>".
std::string status_text(int status);
// The standard reason phrase, empty when the code has none.
std::string_view reason_phrase(int status);

}  // namespace quilm::base::http
