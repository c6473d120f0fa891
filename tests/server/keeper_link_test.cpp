// The launcher's side of a keeper's connection, against a stand-in keeper of the test's own that writes
// its frames by hand.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "db/database.h"
#include "keeper/unix_socket.h"
#include "keeper/wire.h"
#include "server/keeper_link.h"
#include "server/launch_fixtures.h"
#include "server/process_rows.h"
#include "support/test_db.h"

namespace quilm::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One connection of the stand-in keeper: frames written and read as a keeper does.
class StandInKeeper {
 public:
  explicit StandInKeeper(int fd) : fd_(fd) {}

  bool write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (put > 0) {
        done += static_cast<std::size_t>(put);
      } else if (put < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      } else {
        return false;
      }
    }
    return true;
  }

  // The next message from the launcher, waiting until `deadline`.
  std::optional<keeper::Message> read(Clock::time_point deadline) {
    for (;;) {
      auto message = reader_.next();
      if (!message) return std::nullopt;
      if (*message) return std::move(**message);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      reader_.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  }

 private:
  int fd_;
  keeper::FrameReader reader_;
};

// A server that prints in bursts and falls silent after each: every burst is stored and acknowledged
// within a moment of its last line, however its bytes came in. Each line is a write of its own, so the
// launcher is woken for data that an earlier read of it has taken already.
TEST(KeeperLink, EveryBurstIsStoredOnceTheServerFallsSilent) {
  constexpr int kBursts = 60;
  constexpr int kLinesPerBurst = 40;
  testing::TempDir data;
  ASSERT_TRUE(testing::install_test_db(data.path()).has_value());
  const auto row = insert_process_row("burst-srv", db::unix_now());
  ASSERT_TRUE(row.has_value());
  const auto dir = keeper_socket_dir();
  ASSERT_TRUE(dir.has_value());
  auto listener = keeper::listen_unix(*dir, keeper_socket_name(*row));
  ASSERT_TRUE(listener.has_value());

  std::atomic<int> stored_bursts{0};
  std::string failure;
  std::thread stand_in([&] {
    pollfd p{listener->get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) {
      failure = "nobody connected";
      return;
    }
    platform::UniqueFd fd(::accept4(listener->get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    StandInKeeper keeper(fd.get());
    keeper.write(keeper::encode(keeper::Hello{"burst-srv", 1, 1, 1, db::unix_now(), true}));
    auto attach = keeper.read(Clock::now() + 10s);
    if (!attach || !std::holds_alternative<keeper::Attach>(*attach)) {
      failure = "no Attach";
      return;
    }
    std::uint64_t seq = 0;
    for (int burst = 0; burst < kBursts; ++burst) {
      for (int i = 0; i < kLinesPerBurst; ++i) {
        std::string frame;
        keeper::encode_console_line(keeper::Line{++seq, keeper::Stream::out, db::unix_now(), "line " + std::to_string(seq)},
                                    0, frame);
        if (!keeper.write(frame)) {
          failure = "the launcher went";
          return;
        }
      }
      // Silence until the burst is acknowledged.
      const auto deadline = Clock::now() + 3s;
      for (;;) {
        auto message = keeper.read(deadline);
        if (!message) {
          failure = "burst " + std::to_string(burst) + " was not acknowledged within 3 s";
          return;
        }
        if (const auto* ack = std::get_if<keeper::Ack>(&*message); ack && ack->seq == seq) break;
      }
      ++stored_bursts;
    }
  });

  auto opened = KeeperLink::open(*dir, *row, 10s);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  opened->link->attach("burst-srv", [](const std::shared_ptr<KeeperLink>&, std::optional<KeeperExit>) {});
  stand_in.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(stored_bursts.load(), kBursts);
  EXPECT_EQ(testing::stored_lines("burst-srv").size(), static_cast<std::size_t>(kBursts * kLinesPerBurst));
}

}  // namespace
}  // namespace quilm::server
