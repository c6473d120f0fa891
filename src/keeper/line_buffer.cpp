/*
 * Numbers console lines as they arrive and lets them go from the front alone, when a bound is
 * exceeded or an ack covers them, so a held line is found by arithmetic on its number.
 */
#include "keeper/line_buffer.h"

#include <algorithm>

namespace quilm::keeper {

void LineBuffer::drop_oldest() {
  bytes_ -= cost(lines_.front());
  lines_.pop_front();
}

void LineBuffer::push(Stream stream, std::int64_t at, std::string text) {
  lines_.push_back(Line{next_seq_++, stream, at, std::move(text)});
  bytes_ += cost(lines_.back());
  while (lines_.size() > 1 && (lines_.size() > limits_.max_lines || bytes_ > limits_.max_bytes)) drop_oldest();
}

void LineBuffer::ack(std::uint64_t seq) {
  seq = std::min(seq, last_seq());
  while (!lines_.empty() && lines_.front().seq <= seq) drop_oldest();
  acked_ = std::max(acked_, seq);
}

const Line* LineBuffer::after(std::uint64_t seq) const {
  if (lines_.empty()) return nullptr;
  const std::uint64_t first = lines_.front().seq;
  // Held numbers are contiguous: only the oldest ever go.
  const std::uint64_t index = seq < first ? 0 : seq - first + 1;
  return index < lines_.size() ? &lines_[static_cast<std::size_t>(index)] : nullptr;
}

}  // namespace quilm::keeper
