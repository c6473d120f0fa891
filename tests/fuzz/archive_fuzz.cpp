// The tar.xz extraction (extract_tar_xz_fd), on archives the input shapes: an input that starts with
// the xz magic is taken as it is; any other is a tar stream, compressed here, so the fuzzer works on
// the tar layer. Whatever the archive holds, nothing lands outside the install folder and every failure
// carries one of the extraction's own prefixes.

#include <fcntl.h>
#include <lzma.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "updater/archive.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kXzMagic = "\xFD" "7zXZ";
constexpr std::string_view kSentinel = "outside, untouched";

struct Scratch {
  fs::path root;
  fs::path install;
  fs::path outside;
};

const Scratch& scratch() {
  static const Scratch dirs = [] {
    std::string pattern = (fs::temp_directory_path() / "quilm-archive-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    Scratch s{pattern, fs::path(pattern) / "install", fs::path(pattern) / "outside"};
    fs::create_directories(s.outside);
    const int fd = ::open((s.outside / "secret.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, kSentinel.data(), kSentinel.size()) != static_cast<ssize_t>(kSentinel.size())) {
      std::abort();
    }
    ::close(fd);
    return s;
  }();
  return dirs;
}

std::string xz(std::string_view tar) {
  std::string out(lzma_stream_buffer_bound(tar.size()), '\0');
  std::size_t used = 0;
  if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(tar.data()),
                              tar.size(), reinterpret_cast<std::uint8_t*>(out.data()), &used, out.size()) != LZMA_OK) {
    std::abort();
  }
  out.resize(used);
  return out;
}

bool known_failure(const std::string& message) {
  for (std::string_view prefix : {"Archive entry error: ", "Invalid entry path: ", "Absolute path in tar entry rejected: ",
                                  "Path traversal detected in tar entry: ", "Tar entry resolves outside install dir: ",
                                  "Create dir failed for ", "Extract failed for "}) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

std::string contents(const fs::path& file) {
  std::string text(64, '\0');
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

// Read-only folders of an entry would keep their contents from being removed by another user.
void remove_install(const fs::path& install) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(install, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(install.c_str(), 0700);
  fs::remove_all(install, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Scratch& dirs = scratch();
  const std::string_view input = quilm::fuzz::as_text(data, size);
  const std::string archive = input.starts_with(kXzMagic) ? std::string(input) : xz(input);

  const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  QUILM_FUZZ_CHECK(fd >= 0);
  QUILM_FUZZ_CHECK(::write(fd, archive.data(), archive.size()) == static_cast<ssize_t>(archive.size()));
  ::lseek(fd, 0, SEEK_SET);
  // Small caps keep one run short; the checks are the same at any size.
  const quilm::updater::ExtractLimits limits{.decoder_memory = 64 << 20, .max_entries = 512, .max_total_bytes = 16 << 20};
  const auto done = quilm::updater::extract_tar_xz_fd(fd, dirs.install, limits);
  ::close(fd);

  if (!done) QUILM_FUZZ_CHECK(known_failure(done.error()));
  std::size_t beside = 0;
  for (const auto& entry : fs::directory_iterator(dirs.root)) {
    QUILM_FUZZ_CHECK(entry.path() == dirs.install || entry.path() == dirs.outside);
    ++beside;
  }
  QUILM_FUZZ_CHECK(beside <= 2);
  std::size_t outside_entries = 0;
  for (const auto& entry : fs::directory_iterator(dirs.outside)) {
    (void)entry;
    ++outside_entries;
  }
  QUILM_FUZZ_CHECK(outside_entries == 1);
  QUILM_FUZZ_CHECK(contents(dirs.outside / "secret.txt") == kSentinel);
  remove_install(dirs.install);
  return 0;
}
