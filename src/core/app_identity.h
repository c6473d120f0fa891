#pragma once
// The application's identity, the same texts the generated configuration carries.

#include <string_view>

namespace quilm::core {

inline constexpr std::string_view kAppName = "QUILM";
inline constexpr std::string_view kAppVersion = QUILM_VERSION;
inline constexpr std::string_view kAppIdentifier = "com.cindermoorex.quilm";

}  // namespace quilm::core
