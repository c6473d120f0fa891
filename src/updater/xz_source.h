#pragma once
// One xz stream decoded with liblzma, handed out in large blocks: the input of the tar reader. The
// decoding runs on a thread of its own a few blocks ahead of the reader, so decoding and writing the
// entries overlap (as tar's xz child does).

#include <lzma.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quilm::updater {

class XzSource {
 public:
  // Decodes the file open at `fd` from its current offset; the descriptor stays the caller's and must
  // stay open while this object lives.
  XzSource(int fd, std::uint64_t memory_limit);
  ~XzSource();
  XzSource(const XzSource&) = delete;
  XzSource& operator=(const XzSource&) = delete;

  // The next block of decoded bytes: its size (0 at the end of the stream, which ends the input: bytes
  // after it are never decoded), or -1 with `error()` set, for good. A block stays valid until the next
  // call.
  std::ptrdiff_t next(const void** block);
  // Empty until decoding failed.
  const std::string& error() const { return error_; }

 private:
  // Buffers are left uninitialised: a small archive touches only the pages it decodes into.
  struct Block {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
  };
  // What the decoder hands over: a block, or the end of the stream, or a failure.
  struct Item {
    Block* block = nullptr;
    std::string error;
  };

  void decode();
  bool decode_into(Block& block, std::string& error);
  std::string decoder_error(lzma_ret status) const;

  int fd_;
  std::uint64_t memory_limit_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::unique_ptr<std::uint8_t[]> in_;
  bool input_done_ = false;

  std::vector<Block> blocks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Block*> free_;
  std::deque<Item> ready_;
  bool stopping_ = false;

  Block* lent_ = nullptr;  // handed to the reader by the last call
  bool finished_ = false;
  std::string error_;
  std::thread decoder_;
};

}  // namespace quilm::updater
