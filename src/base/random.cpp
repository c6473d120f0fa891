#include "base/random.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <sys/random.h>

namespace quilm::base {
namespace {

// Leaves fill_random, which may not throw: the terminate handler turns it into a panic with this text.
[[noreturn]] void random_source_failed(int error) {
  throw std::runtime_error(std::string("the secure random source failed: ") + std::strerror(error));
}

}  // namespace

void fill_random(std::span<unsigned char> out) noexcept {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      random_source_failed(errno);
    }
    filled += static_cast<std::size_t>(n);
  }
}

}  // namespace quilm::base
