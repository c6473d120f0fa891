#pragma once
// The guard for values that go onto an SSH command line.

#include <expected>
#include <string>
#include <string_view>

namespace quilm::server {

// Refuses a leading '-' and the shell metacharacters ; ` LF CR NUL & | $ ( ) > < ' ".
// Errors: "SSH {name} must not begin with '-' (option-injection guard): {quoted value}",
//         "SSH {name} contains disallowed character {quoted char} in: {quoted value}".
// An empty value passes.
std::expected<void, std::string> check_ssh_arg(std::string_view value, std::string_view name);

}  // namespace quilm::server
