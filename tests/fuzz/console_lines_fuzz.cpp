// The console line decoder of local launches, on a server's output cut into reads at places the input
// chooses: every line is UTF-8 and holds no line feed; the lines do not depend on the cuts; output that is
// UTF-8 comes out as its lines, each cut to the limit and marked where longer. The first byte gives the read
// size (1 to 256 bytes), the second the line limit (1 to 256 bytes, so short inputs reach it).

#include <string>
#include <vector>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "keeper/console_lines.h"

namespace {

using quilm::keeper::ConsoleLineSplitter;

std::vector<std::string> split(std::string_view output, std::size_t read_size, std::size_t max) {
  ConsoleLineSplitter splitter(max);
  std::vector<std::string> lines;
  while (!output.empty()) {
    const auto read = output.substr(0, read_size);
    output.remove_prefix(read.size());
    for (auto& line : splitter.feed(read)) lines.push_back(std::move(line));
  }
  if (auto last = splitter.finish()) lines.push_back(std::move(*last));
  return lines;
}

// The lines of UTF-8 output, written out independently of the splitter.
std::vector<std::string> expected_lines(std::string_view output, std::size_t max) {
  std::vector<std::string> lines;
  auto add = [&](std::string_view line) {
    if (line.size() > max) {
      std::size_t cut = max;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      lines.push_back(std::string(line.substr(0, cut)) + std::string(quilm::keeper::kTruncatedLineMark));
    } else {
      lines.emplace_back(line);
    }
  };
  while (!output.empty()) {
    auto lf = output.find('\n');
    if (lf == std::string_view::npos) {
      add(output);
      break;
    }
    std::string_view line = output.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    add(line);
    output.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t read_size = static_cast<std::size_t>(data[0]) + 1;
  const std::size_t max = static_cast<std::size_t>(data[1]) + 1;
  const std::string_view output = quilm::fuzz::as_text(data + 2, size - 2);

  const auto lines = split(output, read_size, max);
  for (const auto& line : lines) {
    QUILM_FUZZ_CHECK(quilm::base::is_utf8(line));
    QUILM_FUZZ_CHECK(line.find('\n') == std::string::npos);
  }
  QUILM_FUZZ_CHECK(lines == split(output, output.size() + 1, max));
  if (quilm::base::is_utf8(output)) QUILM_FUZZ_CHECK(lines == expected_lines(output, max));

  const std::string lossy = quilm::base::utf8_lossy(output);
  QUILM_FUZZ_CHECK(quilm::base::is_utf8(lossy));
  if (quilm::base::is_utf8(output)) QUILM_FUZZ_CHECK(lossy == output);
  return 0;
}
