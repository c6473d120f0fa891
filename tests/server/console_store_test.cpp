// The console capture of a local launch under load, through the real keeper and its link: a burst of
// lines, a database whose write lock another connection holds. Every line printed is stored and shown
// once, or counted by the marker that stands in its place.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/events.h"
#include "db/database.h"
#include "db/sqlite.h"
#include "server/launch.h"
#include "server/launch_fixtures.h"
#include "server/process_table.h"
#include "support/subprocess.h"
#include "support/test_db.h"

namespace quilm::server {
namespace {

using namespace std::chrono_literals;
using testing::fixture_command;
using testing::wait_until;

constexpr std::string_view kMarkerTail = " console lines were not kept (printed faster than they could be stored)";

// The count of a gap marker, or nullopt for any other text.
std::optional<std::uint64_t> marker_count(const std::string& text) {
  if (!text.ends_with(kMarkerTail)) return std::nullopt;
  return std::stoull(text.substr(0, text.size() - kMarkerTail.size()));
}

// The printer's texts "line N" (or "tick N") in order, with markers between them: each number follows the
// one before it plus the lines its marker counts. From the first line on when `from_start` (nothing
// before it was pruned); otherwise from the first number there is.
struct Accounted {
  std::uint64_t last = 0;        // the last number
  std::uint64_t dropped = 0;     // counted by markers
  std::size_t markers = 0;
  std::size_t faults = 0;        // numbers that follow neither the one before nor a marker
};
Accounted account(const std::vector<std::string>& texts, std::string_view prefix, bool from_start) {
  Accounted a;
  std::optional<std::int64_t> previous;
  if (from_start) previous = prefix == "tick " ? -1 : 0;  // ticks count from 0
  std::int64_t gap = 0;
  for (const auto& text : texts) {
    if (auto n = marker_count(text)) {
      gap += static_cast<std::int64_t>(*n);
      a.dropped += *n;
      ++a.markers;
      continue;
    }
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    const std::int64_t number = std::stoll(text.substr(prefix.size()));
    if (previous && number != *previous + 1 + gap) {
      ++a.faults;
      ADD_FAILURE() << text << " after " << *previous << " and a gap of " << gap;
    }
    previous = number;
    gap = 0;
    a.last = static_cast<std::uint64_t>(number);
  }
  return a;
}

std::vector<std::string> stored_texts(const std::string& id) {
  std::vector<std::string> texts;
  for (auto& row : testing::stored_lines(id)) texts.push_back(std::move(row.message));
  return texts;
}

std::vector<std::string> shown_texts(testing::RecordingSink& sink, const std::string& id) {
  std::vector<std::string> texts;
  for (const auto& event : sink.events()) {
    if (event.name == "server-log-" + id) texts.push_back(nlohmann::json::parse(event.payload).get<std::string>());
  }
  return texts;
}

bool collected(const std::string& id) {
  return process_table().with_lock([&](ProcessTable::Map& map) {
    auto it = map.find(id);
    return it != map.end() && it->second.keeper == nullptr;
  });
}

// A second connection to the test database, holding its write lock until released.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& data) {
    auto conn = db::Connection::open((data / db::kDatabaseFileName).string());
    EXPECT_TRUE(conn.has_value());
    conn_.emplace(std::move(*conn));
    EXPECT_TRUE(conn_->execute_batch("BEGIN IMMEDIATE").has_value());
  }
  void release() {
    if (conn_) {
      EXPECT_TRUE(conn_->execute_batch("COMMIT").has_value());
    }
    conn_.reset();
  }
  ~WriteLock() { release(); }

 private:
  std::optional<db::Connection> conn_;
};

TEST(ConsoleStore, ABurstIsStoredAndShownWholeWithEveryGapMarked) {
  constexpr std::uint64_t kLines = 300000;
  const struct {
    const char* name;
    bool hold_store;  // the store cannot write until the printer has ended: the keeper must drop
  } cases[] = {
      {"the store as fast as it goes", false},
      {"the store held up during the burst", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
    auto sink = std::make_shared<testing::RecordingSink>();
    core::set_event_sink(sink);
    const std::string id = "burst-srv";
    ASSERT_TRUE(spawn_local(testing::local_server(id, fixture_command("--lines " + std::to_string(kLines)),
                                                  data.path().string())));
    std::optional<WriteLock> lock;
    if (c.hold_store) lock.emplace(data.path());
    const int pid = static_cast<int>(*find_running(id));
    ASSERT_TRUE(wait_until([&] { return !testing::process_alive(pid); }, 60s));
    if (lock) lock->release();
    ASSERT_TRUE(wait_until([&] { return collected(id); }, 90s));
    core::set_event_sink(nullptr);

    // The page saw every line, or a marker in the place of those that went.
    const auto shown = account(shown_texts(*sink, id), "line ", true);
    EXPECT_EQ(shown.faults, 0u);
    EXPECT_EQ(shown.last, kLines);
    if (c.hold_store) {
      EXPECT_GT(shown.markers, 0u);
    }

    // The table holds the same (its oldest rows pruned), and the newest 10,000 lines whole.
    const auto stored = stored_texts(id);
    const auto kept = account(stored, "line ", false);
    EXPECT_EQ(kept.faults, 0u);
    EXPECT_EQ(kept.last, kLines);
    ASSERT_GE(stored.size(), 10000u);
    for (std::uint64_t i = 0; i < 10000; ++i) {
      ASSERT_EQ(stored[stored.size() - 1 - i], "line " + std::to_string(kLines - i));
    }
  }
}

// Another program holds the database's write lock for 8 s while a server prints: the batches that cannot
// be stored meanwhile are tried again, not acknowledged, and every line is stored and shown once.
TEST(ConsoleStore, LinesThatCannotBeStoredYetAreKeptUntilTheyAre) {
  testing::TempDir data;
  ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
  auto sink = std::make_shared<testing::RecordingSink>();
  core::set_event_sink(sink);
  const std::string id = "locked-srv";
  ASSERT_TRUE(spawn_local(testing::local_server(id, fixture_command("--ticks 20"), data.path().string())));
  ASSERT_TRUE(wait_until([&] { return stored_texts(id).size() >= 5; }, 10s));
  {
    WriteLock lock(data.path());
    std::this_thread::sleep_for(8s);
  }
  // Stored since the lock went: more than were printed before it.
  ASSERT_TRUE(wait_until([&] { return stored_texts(id).size() >= 300; }, 20s));
  EXPECT_TRUE(testing::run_on_runtime(stop_process(id)).has_value());
  ASSERT_TRUE(wait_until([&] { return collected(id); }, 10s));
  core::set_event_sink(nullptr);

  for (const auto& texts : {stored_texts(id), shown_texts(*sink, id)}) {
    const auto a = account(texts, "tick ", true);
    EXPECT_EQ(a.faults, 0u);
    EXPECT_EQ(a.markers, 0u);
    EXPECT_EQ(a.last + 1, texts.size());
  }
}

}  // namespace
}  // namespace quilm::server
