#pragma once
// The operating system's secure random source (getrandom). It cannot fail in a working system: a
// failure is a broken invariant and ends the process (a panic, through the terminate handler).

#include <cstddef>
#include <span>

namespace quilm::base {

// Fills `out` with secure random bytes.
void fill_random(std::span<unsigned char> out) noexcept;

}  // namespace quilm::base
