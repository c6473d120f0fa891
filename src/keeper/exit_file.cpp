/*
 * Turns the record of how a server ended into a short text and back, and keeps that text in a
 * directory. Writing goes through a hidden temporary file that is synced and then renamed, so a
 * reader finds the earlier state or a whole record. Reading takes one block and passes it to a
 * strict parser, which gives nullopt for anything unexpected.
 */
#include "keeper/exit_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>

#include "platform/process.h"

namespace quilm::keeper {
namespace {

// The whole text must be the number: "", "7x", "+7" and a value out of range for T all give
// nullopt.
template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string exit_file_name(std::string_view socket_name) {
  std::string_view stem = socket_name;
  if (stem.ends_with(".sock")) stem.remove_suffix(5);
  return std::string(stem) + ".exit";
}

std::string format_exit_record(const ExitRecord& record) {
  // A code wins when both are set; with neither, the text says "signal 0".
  std::string text = record.code ? "code " + std::to_string(*record.code) : "signal " + std::to_string(record.signal.value_or(0));
  return text + "\nat " + std::to_string(record.at) + "\n";
}

// Takes the two lines in either order, each once: a second "code" or "signal" line falls through
// to the last branch and fails.
std::optional<ExitRecord> parse_exit_record(std::string_view text) {
  ExitRecord record;
  bool how = false, when = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a record ends with its line feed
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, space), value = line.substr(space + 1);
    if ((key == "code" || key == "signal") && !how) {
      auto n = number<int>(value);
      if (!n) return std::nullopt;
      (key == "code" ? record.code : record.signal) = *n;
      how = true;
    } else if (key == "at" && !when) {
      auto n = number<std::int64_t>(value);
      if (!n) return std::nullopt;
      record.at = *n;
      when = true;
    } else {
      return std::nullopt;
    }
  }
  if (!how || !when) return std::nullopt;
  return record;
}

bool write_exit_file(const std::filesystem::path& dir, std::string_view name, const ExitRecord& record) {
  platform::UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return false;
  const std::string temporary = "." + std::string(name) + ".tmp";
  platform::UniqueFd fd(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  const std::string text = format_exit_record(record);
  // A short write counts as failure, and the sync comes before the rename so that the final name
  // never precedes its data.
  const bool written = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd.get()) == 0;
  fd.reset();
  if (!written || ::renameat(folder.get(), temporary.c_str(), folder.get(), std::string(name).c_str()) != 0) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return false;
  }
  return true;
}

std::optional<ExitRecord> read_exit_file(const std::filesystem::path& dir, std::string_view name) {
  // Without O_NONBLOCK, opening a FIFO of this name would wait for a writer.
  platform::UniqueFd fd(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  // The longest record that format_exit_record makes is 43 bytes.
  std::array<char, 256> buffer;
  const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  if (n <= 0) return std::nullopt;
  return parse_exit_record(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

}  // namespace quilm::keeper
