#pragma once
// Random (version 4) UUIDs.

#include <string>

namespace quilm::base {

// 36 characters: lower-case hexadecimal in groups of 8-4-4-4-12 joined by "-", version 4, RFC 4122
// variant; from the secure random source.
std::string new_uuid_v4();

}  // namespace quilm::base
