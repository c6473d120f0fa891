#include "base/zip_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "support/archive_maker.h"
#include "support/temp_dir.h"

namespace quilm::base {
namespace {

using testing::ZipMember;

void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Sets the uncompressed size (or the CRC) of every record that states it: the local header, the data
// descriptor and the central directory.
void forge(std::string& zip, bool size, std::uint32_t value) {
  for (std::size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 4))
    put_u32(zip, at + (size ? 22 : 14), value);
  for (std::size_t at = zip.find("PK\x07\x08"); at != std::string::npos; at = zip.find("PK\x07\x08", at + 4))
    put_u32(zip, at + (size ? 12 : 4), value);
  for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4))
    put_u32(zip, at + (size ? 24 : 16), value);
}

// The entry's pieces joined, checked against the count the reader answers.
template <class Read>
std::expected<std::string, std::string> collect(Read read) {
  std::string bytes;
  auto count = read([&bytes](std::string_view piece) -> std::expected<void, std::string> {
    bytes.append(piece);
    return {};
  });
  if (!count) return std::unexpected(count.error());
  EXPECT_EQ(*count, bytes.size());
  return bytes;
}

class ZipEntry : public ::testing::Test {
 protected:
  std::expected<std::string, std::string> read(const std::string& zip_bytes, std::string_view name, std::uint64_t max) {
    testing::write_file(file, zip_bytes);
    return collect([&](const ZipEntrySink& sink) { return read_zip_entry(file, name, max, sink); });
  }

  testing::TempDir tmp;
  std::filesystem::path file = tmp / "bundle.mrpack";
};

std::string error_of(const std::expected<std::string, std::string>& r) { return r ? "(success)" : r.error(); }

TEST_F(ZipEntry, FindsTheExactName) {
  const std::string jar = testing::random_bytes(100'000);
  const std::string zip = testing::make_zip({{"overrides/mods/a.jar", jar},
                                             {"overrides/mods/stored.txt", "kept as is", false},
                                             {"overrides/mods/b.jar", "b"}});
  EXPECT_EQ(read(zip, "overrides/mods/a.jar", 1 << 20), jar);
  EXPECT_EQ(read(zip, "overrides/mods/stored.txt", 1 << 20), "kept as is");
  for (const char* other : {"overrides/mods/A.jar", "mods/a.jar", "/overrides/mods/a.jar", "overrides/mods/a.ja"})
    EXPECT_EQ(error_of(read(zip, other, 1 << 20)), std::string("Zip archive has no entry ") + other);
}

TEST_F(ZipEntry, CapsTheDeclaredAndTheInflatedSize) {
  const std::string data(5000, 'z');
  const std::string zip = testing::make_zip({{"f", data}});
  EXPECT_EQ(read(zip, "f", 5000), data);  // equal to the cap passes
  EXPECT_EQ(error_of(read(zip, "f", 4999)), "Zip entry f is too large (5000 bytes; the limit is 4999)");

  // A declared size of 10 that inflates to 4 MiB: stopped one byte past the cap, whatever it declares.
  std::string lying = testing::make_zip({{"f", std::string(4 << 20, 'z')}});
  forge(lying, true, 10);
  EXPECT_EQ(error_of(read(lying, "f", 1000)), "Zip entry f holds more than 1000 bytes");
  // Within the cap, the size check at its end refuses it.
  EXPECT_EQ(error_of(read(lying, "f", 8 << 20)),
            "Zip entry f is damaged: ZIP uncompressed data is wrong size (read 4194304, expected 10)");
}

TEST_F(ZipEntry, StreamsInPiecesAndStopsAtTheSinksError) {
  const std::string big = testing::random_bytes(3 << 20);
  testing::write_file(file, testing::make_zip({{"big", big}}));
  std::size_t pieces = 0, largest = 0;
  auto read = collect([&](const ZipEntrySink& sink) {
    return read_zip_entry(file, "big", 8 << 20, [&](std::string_view piece) {
      ++pieces;
      largest = std::max(largest, piece.size());
      return sink(piece);
    });
  });
  EXPECT_EQ(read, big);
  EXPECT_GT(pieces, 1u);
  EXPECT_LT(largest, big.size());

  std::size_t calls = 0;
  auto stopped = read_zip_entry(file, "big", 8 << 20, [&](std::string_view) -> std::expected<void, std::string> {
    ++calls;
    return std::unexpected("disk full");
  });
  EXPECT_EQ(stopped, std::unexpected("disk full"));
  EXPECT_EQ(calls, 1u);
}

TEST_F(ZipEntry, ChecksTheCrc) {
  for (const bool deflate : {true, false}) {
    std::string zip = testing::make_zip({{"f", "some bytes", deflate}});
    forge(zip, false, 0x12345678);
    EXPECT_TRUE(error_of(read(zip, "f", 1 << 20)).starts_with("Zip entry f is damaged: ")) << deflate;
  }
}

TEST_F(ZipEntry, RefusesWhatIsNoZip) {
  const std::string zip = testing::make_zip({{"f", testing::random_bytes(10'000)}});
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"empty", ""}, {"not a zip", "just some text"}, {"truncated", zip.substr(0, zip.size() / 2)}};
  for (const auto& c : cases) EXPECT_TRUE(error_of(read(c.bytes, "f", 1 << 20)).starts_with("Zip ")) << c.name;
  EXPECT_EQ(error_of(collect([&](const ZipEntrySink& sink) { return read_zip_entry(tmp / "missing.zip", "f", 1, sink); })),
            "Open zip failed: No such file or directory (os error 2)");
}

TEST_F(ZipEntry, ReadsFromAMemoryFile) {
  const std::string zip = testing::make_zip({{"m", "from memory"}});
  const int fd = ::memfd_create("zip", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, zip.data(), zip.size()), static_cast<ssize_t>(zip.size()));
  EXPECT_EQ(collect([&](const ZipEntrySink& sink) { return read_zip_entry_fd(fd, "m", 100, sink); }), "from memory");
  ::close(fd);
}

}  // namespace
}  // namespace quilm::base
