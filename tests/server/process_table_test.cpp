/*
 * Pins down how server states are written as text and how the process table is searched by server
 * id. The lookup test puts one entry straight into the shared table under its lock, then reads it
 * back through process_state, find_running and process_info. It leaves that entry behind, so tests
 * run later in the same process still find it.
 */
#include "server/process_table.h"

#include <gtest/gtest.h>

namespace quilm::server {
namespace {

TEST(ServerStateWire, EverySixValuesAndNoSeventh) {
  const std::pair<ServerState, std::string_view> cases[] = {
      {ServerState::Online, "online"},     {ServerState::Offline, "offline"}, {ServerState::Starting, "starting"},
      {ServerState::Stopping, "stopping"}, {ServerState::Crashed, "crashed"}, {ServerState::Unknown, "unknown"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [state, wire] = cases[i];
    // The numeric value must equal the row index, so reordering the enumerators fails even while
    // their texts still match.
    EXPECT_EQ(static_cast<std::size_t>(state), i);
    EXPECT_EQ(server_state_wire(state), wire);
    EXPECT_EQ(server_state_from_wire(wire), state);
  }
  // Text is matched by exact case, and unmatched text gives no state at all rather than Unknown.
  EXPECT_EQ(server_state_from_wire("Online"), std::nullopt);
  EXPECT_EQ(server_state_from_wire(""), std::nullopt);
}

TEST(ProcessTable, LookupsByExactId) {
  process_table().with_lock([](ProcessTable::Map& map) {
    map.insert_or_assign("table-srv", ProcessEntry{nullptr, 4242u, 1700000000, ServerState::Crashed});
  });
  struct Case {
    std::string_view id;
    ServerState state;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"table-srv", ServerState::Crashed, 4242u},  // an exited entry keeps its last pid
      {"Table-Srv", ServerState::Unknown, std::nullopt},
      {"never-launched", ServerState::Unknown, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process_state(c.id), c.state) << c.id;
    EXPECT_EQ(find_running(c.id), c.pid) << c.id;
    auto info = process_info(c.id);
    // Having a pid and having an info record go together in these cases, even for a crashed entry
    // with a null first member.
    EXPECT_EQ(info.has_value(), c.pid.has_value()) << c.id;
    if (info) {
      EXPECT_EQ(info->started_at, 1700000000);
    }
  }
}

}  // namespace
}  // namespace quilm::server
