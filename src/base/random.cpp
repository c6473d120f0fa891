#include "base/random.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/random.h>

#include "core/panic.h"

namespace quilm::base {

void fill_random(std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      core::panic(std::string("the secure random source failed: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
}

}  // namespace quilm::base
