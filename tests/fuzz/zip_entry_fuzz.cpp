// The bundle's zip entry reader (read_zip_entry_fd), on whole archives: the name asked for is the first
// line of the input, the archive the rest. What it streams is never longer than the cap, whatever the
// entry declares, and the count it answers is what it streamed.

#include <sys/mman.h>
#include <unistd.h>

#include "base/zip_reader.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [name, zip] = quilm::fuzz::split_first_line(quilm::fuzz::as_text(data, size));
  const int fd = ::memfd_create("bundle", MFD_CLOEXEC);
  QUILM_FUZZ_CHECK(fd >= 0);
  QUILM_FUZZ_CHECK(::write(fd, zip.data(), zip.size()) == static_cast<ssize_t>(zip.size()));
  constexpr std::uint64_t kCap = 1 << 16;
  std::uint64_t received = 0;
  const auto entry = quilm::base::read_zip_entry_fd(fd, name, kCap, [&](std::string_view piece) {
    received += piece.size();
    QUILM_FUZZ_CHECK(received <= kCap);
    return std::expected<void, std::string>();
  });
  ::close(fd);
  if (entry) QUILM_FUZZ_CHECK(*entry == received);
  return 0;
}
