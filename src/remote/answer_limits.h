#pragma once
// How long and how much the console clients and the Minecraft probe wait for a multi-part answer.

#include <chrono>
#include <cstddef>

namespace quilm::remote {

// Once an answer has begun, this long without new bytes or datagrams ends it.
inline constexpr std::chrono::milliseconds kAnswerQuietGap{150};
// The most bytes of answer kept; collecting stops there.
inline constexpr std::size_t kAnswerMaxBytes = 64 * 1024;
// For the reply to begin, and for all of it.
inline constexpr std::chrono::milliseconds kConsoleReadTimeout{5000};

}  // namespace quilm::remote
