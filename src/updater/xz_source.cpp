/*
 * Decodes an xz stream on a background thread and passes the output to the reader through a fixed
 * pool of blocks. decode takes a block from free_, has decode_into fill it and queues it on
 * ready_; next pops the front, lends it to the reader and puts the block lent before back in the
 * pool. mutex_ guards both lists and stopping_, and changed_ wakes either side.
 */
#include "updater/xz_source.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace quilm::updater {
namespace {

constexpr std::size_t kInputBlock = 1 << 20;
constexpr std::size_t kOutputBlock = 1 << 20;
constexpr std::size_t kBlocksAhead = 8;

// Rounded up.
std::uint64_t mebibytes(std::uint64_t bytes) { return (bytes + (1u << 20) - 1) >> 20; }

}  // namespace

XzSource::XzSource(int fd, std::uint64_t memory_limit)
    : fd_(fd),
      memory_limit_(memory_limit),
      in_(std::make_unique_for_overwrite<std::uint8_t[]>(kInputBlock)),
      blocks_(kBlocksAhead) {
  // blocks_ keeps its size from here on, so the raw pointers in free_, ready_ and lent_ stay
  // valid.
  for (auto& block : blocks_) {
    block.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kOutputBlock);
    free_.push_back(&block);
  }
  // Started last, because decode uses the buffers and the free list at once.
  decoder_ = std::thread([this] { decode(); });
}

XzSource::~XzSource() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The thread may be inside lzma_code, and it looks at stopping_ only between blocks, so the
  // stream can be freed only after the join.
  decoder_.join();
  lzma_end(&stream_);
}

std::string XzSource::decoder_error(lzma_ret status) const {
  switch (status) {
    case LZMA_FORMAT_ERROR:
      return "the file is not in the xz format";
    case LZMA_DATA_ERROR:
      return "the xz data is corrupt";
    case LZMA_BUF_ERROR:
      return "the xz stream ends unexpectedly";
    case LZMA_OPTIONS_ERROR:
      return "the xz stream uses unsupported options";
    // Rounding up keeps the two figures apart: a need of 64 MiB and one byte against a limit of 64
    // MiB reads as 65 against 64.
    case LZMA_MEMLIMIT_ERROR:
      return fmt::format("the xz stream needs {} MiB of memory to decode (its dictionary is too large), more than the "
                         "{} MiB allowed",
                         mebibytes(lzma_memusage(&stream_)), mebibytes(memory_limit_));
    case LZMA_MEM_ERROR:
      return "out of memory for the xz decoder";
    default:
      return fmt::format("xz decoder error {}", static_cast<int>(status));
  }
}

// Fills `block` as far as the stream goes; false at its end or on a failure (then `error` says which).
// Bytes decoded before either are in the block.
bool XzSource::decode_into(Block& block, std::string& error) {
  stream_.next_out = block.bytes.get();
  stream_.avail_out = kOutputBlock;
  bool more = true;
  while (stream_.avail_out > 0) {
    if (stream_.avail_in == 0 && !input_done_) {
      const ssize_t got = ::read(fd_, in_.get(), kInputBlock);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error = fmt::format("Read temp archive failed: {}", base::last_os_error_text());
        more = false;
        break;
      }
      // A read of 0 is the end of the file. LZMA_FINISH then tells liblzma that no more input
      // comes, so a truncated stream ends in an error.
      input_done_ = got == 0;
      stream_.next_in = in_.get();
      stream_.avail_in = static_cast<std::size_t>(got);
    }
    const lzma_ret status = lzma_code(&stream_, input_done_ ? LZMA_FINISH : LZMA_RUN);
    if (status == LZMA_STREAM_END) {
      more = false;
      break;
    }
    if (status != LZMA_OK) {
      error = decoder_error(status);
      more = false;
      break;
    }
  }
  block.size = kOutputBlock - stream_.avail_out;
  return more;
}

void XzSource::decode() {
  std::string error;
  // No flags: exactly one stream, nothing after it is decoded.
  const lzma_ret setup = lzma_stream_decoder(&stream_, memory_limit_, 0);
  bool more = setup == LZMA_OK;
  if (!more) error = decoder_error(setup);
  while (more) {
    Block* block = nullptr;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !free_.empty(); });
      if (stopping_) return;
      block = free_.back();
      free_.pop_back();
    }
    more = decode_into(*block, error);
    {
      std::lock_guard lock(mutex_);
      // An empty block must not be queued, since next would return its size, 0, which the reader
      // takes for the end.
      if (block->size > 0)
        ready_.push_back(Item{.block = block});
      else
        free_.push_back(block);
    }
    changed_.notify_all();
  }
  {
    std::lock_guard lock(mutex_);
    // Queued behind the last block, so the reader gets the bytes decoded before a failure first.
    ready_.push_back(Item{.error = std::move(error)});  // the end, or the failure
  }
  changed_.notify_all();
}

std::ptrdiff_t XzSource::next(const void** block) {
  *block = nullptr;
  // The closing item arrives only once; these two checks repeat its answer on later calls, which
  // would otherwise wait forever.
  if (!error_.empty()) return -1;
  if (finished_) return 0;
  Item item;
  {
    std::unique_lock lock(mutex_);
    if (lent_ != nullptr) {
      free_.push_back(lent_);
      lent_ = nullptr;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return !ready_.empty(); });
    item = std::move(ready_.front());
    ready_.pop_front();
  }
  if (item.block == nullptr) {
    finished_ = item.error.empty();
    error_ = std::move(item.error);
    return finished_ ? 0 : -1;
  }
  lent_ = item.block;
  *block = item.block->bytes.get();
  return static_cast<std::ptrdiff_t>(item.block->size);
}

}  // namespace quilm::updater
