/*
 * Checks the JSON that install progress events carry, by putting a recording sink in the place of
 * the real one and comparing the payload strings. Two emitters are covered: one leaves the message
 * field out altogether, the other always writes it, as null when there is none. The fixture sets
 * the sink before each test and clears it afterwards, since the sink is shared by the whole
 * process.
 */
#include "packs/install_progress.h"

#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/events.h"

namespace quilm::packs {
namespace {

class RecordingSink final : public core::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload_json));
  }
  // Returns a copy made under the lock, so a test can walk through it while later events are still
  // being recorded.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class InstallProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { core::set_event_sink(sink_); }
  // Clears the sink so that events from later tests do not land in this recorder.
  void TearDown() override { core::set_event_sink(nullptr); }
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// Builds an item whose id and name follow from its position: item(2, ...) is "mods/2.jar", "Mod
// 2", number 2 of a fixed total of 3.
ModInstallProgress item(std::uint64_t current, std::string_view state, std::optional<std::string> message = {}) {
  return {"mc", current, 3, "mods/" + std::to_string(current) + ".jar", "Mod " + std::to_string(current),
          std::string(state), std::move(message)};
}

TEST_F(InstallProgressTest, PackPassNeverCarriesAMessage) {
  // Three client files, the second in place already.
  emit_install_progress(item(1, progress_state::kDownloading));
  emit_install_progress(item(1, progress_state::kDone));
  emit_install_progress(item(2, progress_state::kSkipped));
  emit_install_progress(item(3, progress_state::kDownloading));
  // A message is passed in on purpose; this emitter must drop it.
  emit_install_progress(item(3, progress_state::kManual, "ignored here"));
  const auto events = sink_->events();
  // Fatal, because the indexing below needs all five events.
  ASSERT_EQ(events.size(), 5u);
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "quilm:mod-install-progress");
    EXPECT_EQ(payload.find("message"), std::string::npos) << payload;
  }
  EXPECT_EQ(events[2].second,
            R"({"serverId":"mc","current":2,"total":3,"modId":"mods/2.jar","modName":"Mod 2","state":"skipped"})");
  EXPECT_EQ(events[4].second,
            R"({"serverId":"mc","current":3,"total":3,"modId":"mods/3.jar","modName":"Mod 3","state":"manual"})");
}

// Whole strings are compared, so the order of the fields is fixed as well as their values, with
// the message last.
TEST_F(InstallProgressTest, ModSyncCarriesItsMessageLast) {
  emit_install_progress_message(item(1, progress_state::kDownloading));
  emit_install_progress_message(item(1, progress_state::kError, "Mod not found: sodium"));
  const auto events = sink_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second,
            R"({"serverId":"mc","current":1,"total":3,"modId":"mods/1.jar","modName":"Mod 1","state":"downloading",)"
            R"("message":null})");
  EXPECT_EQ(events[1].second,
            R"({"serverId":"mc","current":1,"total":3,"modId":"mods/1.jar","modName":"Mod 1","state":"error",)"
            R"("message":"Mod not found: sodium"})");
}

TEST_F(InstallProgressTest, WithoutAPageNothingFails) {
  // Replaces the sink set by SetUp. Both emitters must then do nothing, and the recorder, which
  // the fixture still owns, stays empty.
  core::set_event_sink(nullptr);
  emit_install_progress(item(1, progress_state::kDone));
  emit_install_progress_message(item(1, progress_state::kDone));
  EXPECT_TRUE(sink_->events().empty());
}

}  // namespace
}  // namespace quilm::packs
