#pragma once
// Constants generated at build time from config/ and the web build (see cmake/generated.cmake).

#include <string_view>

namespace quilm::shell::generated {

extern const std::string_view kAppConfig;        // config/app.json, checked and minified
extern const std::string_view kResolvedGrant;    // the capability resolved against the permission sets
extern const std::string_view kIndexScriptHash;  // the bridge script's SHA-256 source expression
extern const std::string_view kBridgeScript;     // src/shell/bridge.js

}  // namespace quilm::shell::generated
