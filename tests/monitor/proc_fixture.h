/*
 * Formats stat, uptime and per-process texts in the Linux layout and writes them below one folder.
 * source() points a SystemSource at that folder and gives it a fixed clock, so the test decides
 * each input a reader sees. Files are plain text on disk: a test can rewrite or remove them
 * between two reads to show a change.
 */
#pragma once
// A fake proc tree in a temporary folder, for the metrics readers.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "monitor/metrics.h"
#include "support/temp_dir.h"

namespace quilm::testing {

inline long clock_ticks() { return sysconf(_SC_CLK_TCK); }
inline std::uint64_t page_bytes() { return static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)); }

// A stat file with the aggregate line and `processors` per-processor lines.
inline std::string stat_text(std::uint64_t user, std::uint64_t system, std::uint64_t idle, std::uint64_t iowait,
                             int processors = 2) {
  // Field order is user, nice, system, idle, iowait, then five zeros, so the total is the sum of
  // the four arguments.
  std::string text = "cpu  " + std::to_string(user) + " 0 " + std::to_string(system) + " " + std::to_string(idle) +
                     " " + std::to_string(iowait) + " 0 0 0 0 0\n";
  // These lines hold constants and do not add up to the aggregate; only their number varies.
  for (int i = 0; i < processors; ++i) text += "cpu" + std::to_string(i) + " 1 0 1 1 0 0 0 0 0 0\n";
  text += "intr 12345 0 0\nctxt 999\nbtime 1700000000\nprocesses 42\n";
  return text;
}

// One <pid>/stat line; the command name holds blanks and parentheses like real ones may.
inline std::string pid_stat_text(std::uint32_t pid, char state, std::uint64_t utime, std::uint64_t stime,
                                 std::uint64_t start_time, std::uint64_t rss_pages) {
  // The name contains ") ", so a reader has to search for the last closing parenthesis. Counted
  // from the pid as field 1, utime and stime are fields 14 and 15, the start time is 22 and the
  // resident pages are 24.
  return std::to_string(pid) + " (my (odd) server) " + std::string(1, state) + " 1 1 1 0 -1 4194560 100 0 0 0 " +
         std::to_string(utime) + " " + std::to_string(stime) + " 0 0 20 0 4 0 " + std::to_string(start_time) +
         " 123456789 " + std::to_string(rss_pages) + " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0\n";
}

class ProcTree {
 public:
  ProcTree() { std::filesystem::create_directories(dir_.path() / "self"); }

  const std::filesystem::path& root() const { return dir_.path(); }
  void write(const std::string& relative, const std::string& text) {
    std::filesystem::create_directories((dir_.path() / relative).parent_path());
    write_file(dir_.path() / relative, text);
  }
  // A missing file is no error here, but a folder that still has content makes the call throw.
  void remove(const std::string& relative) { std::filesystem::remove(dir_.path() / relative); }

  void set_uptime(double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f 1234.00\n", seconds);
    write("uptime", buf);
  }
  void set_process(std::uint32_t pid, char state, std::uint64_t cpu_ticks, std::uint64_t start_time,
                   std::uint64_t rss_pages) {
    // Halving by subtraction loses no tick: 7 becomes 3 user and 4 system.
    write(std::to_string(pid) + "/stat", pid_stat_text(pid, state, cpu_ticks / 2, cpu_ticks - cpu_ticks / 2,
                                                        start_time, rss_pages));
  }

  monitor::SystemSource source() const {
    monitor::SystemSource s;
    s.proc_root = dir_.path();
    // The same second as the btime line in stat_text().
    s.unix_now = [] { return std::int64_t{1700000000}; };
    return s;
  }

 private:
  TempDir dir_;
};

}  // namespace quilm::testing
