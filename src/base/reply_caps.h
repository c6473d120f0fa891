#pragma once
// The most bytes of a peer's reply body the program reads into memory, by kind of reply. A body over
// its cap fails at once ("response body too large (over 1 MiB)"), and nothing of it is kept.
// Streamed downloads into files have caps of their own.

#include <cstdint>

namespace quilm::base::http {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The panel's sign-in, sign-out, join and problem-report replies, and its status list.
inline constexpr std::uint64_t kPanelReplyCap = 1 * kMiB;
// The panel's server list, news and changelog.
inline constexpr std::uint64_t kPanelListCap = 8 * kMiB;
// A game server's own HTTP API: status, players, console answers.
inline constexpr std::uint64_t kGameServerReplyCap = 4 * kMiB;
// The JSON of the update sources and of Modrinth: versions, releases, changelogs.
inline constexpr std::uint64_t kContentApiReplyCap = 8 * kMiB;
// The self-update feed.
inline constexpr std::uint64_t kUpdateFeedCap = 1 * kMiB;

}  // namespace quilm::base::http
