#pragma once
// The console lines a keeper holds until a launcher has stored them: the newest lines, numbered, bounded
// in count and bytes. When a bound is met the oldest line goes; the numbers of the held lines stay
// contiguous, so the lines that went before a held one are counted by its number.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "keeper/wire.h"

namespace quilm::keeper {

struct LineBufferLimits {
  std::size_t max_lines = 10000;              // the console store keeps a server's newest 10,000 lines
  std::size_t max_bytes = 16 * 1024 * 1024;  // line texts and their bookkeeping
};

class LineBuffer {
 public:
  explicit LineBuffer(LineBufferLimits limits = {}) : limits_(limits) {}

  // Numbers and keeps a line; the oldest lines go while a bound is exceeded.
  void push(Stream stream, std::int64_t at, std::string text);
  // Every line up to `seq` is stored: they go.
  void ack(std::uint64_t seq);

  // The first held line after `seq`, or nullptr; lines between `seq` and it were dropped.
  const Line* after(std::uint64_t seq) const;
  // The number of the last line pushed (0 before the first).
  std::uint64_t last_seq() const { return next_seq_ - 1; }
  // Every line up to this one has been stored.
  std::uint64_t acked() const { return acked_; }

  std::size_t size() const { return lines_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  static std::size_t cost(const Line& line) { return line.text.size() + sizeof(Line); }
  void drop_oldest();

  LineBufferLimits limits_;
  std::deque<Line> lines_;
  std::size_t bytes_ = 0;
  std::uint64_t next_seq_ = 1;
  std::uint64_t acked_ = 0;
};

}  // namespace quilm::keeper
