#pragma once
// Host and process figures read from the Linux proc file system.
//
// The objects keep state between readings: processor percentages cover the span since the previous
// refresh of the same object. A first reading, with no earlier refresh to measure against, shows the
// average since the machine booted (host) or since the process started (process).
//
// Every reader takes the proc root as a parameter ("/proc" unless a test points it at a fixture tree).
// Files read: stat (processor counters), meminfo (MemTotal, MemAvailable), self/mountinfo (disks),
// uptime and <pid>/stat (process times, start time and resident set).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quilm::monitor {

// Size and free space of one mounted file system, in bytes.
struct DiskSpace {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};

// statvfs of the mount point: total blocks and all free blocks (not only those open to this user).
std::optional<DiskSpace> statvfs_space(const std::string& mount_point);

// Where the figures come from. Tests point `proc_root` at a fixture tree and may replace `disk_space`
// and `unix_now`.
struct SystemSource {
  std::filesystem::path proc_root = "/proc";
  std::function<std::optional<DiskSpace>(const std::string& mount_point)> disk_space = statvfs_space;
  std::function<std::int64_t()> unix_now;  // none: the system clock
};

// Unix seconds of the source's clock.
std::int64_t source_now(const SystemSource& source);

// Cumulative processor counters of the "cpu" line of stat, in clock ticks.
struct CpuTimes {
  std::uint64_t total = 0;  // every column up to steal
  std::uint64_t idle = 0;   // idle + iowait
};

// The host system-information object: processor load and physical memory.
class HostInfo {
 public:
  // Reads the processor counters and the memory figures once.
  explicit HostInfo(SystemSource source = {});

  // Load of all processors together over the span since the previous refresh (0 to 100). Counters that
  // cannot be read count as no idle time, so the load then reads 100.
  void refresh_cpu();
  // MemTotal and MemAvailable; both 0 when meminfo cannot be read.
  void refresh_memory();

  float cpu_percent() const { return cpu_percent_; }
  std::uint64_t memory_total() const { return memory_total_; }
  std::uint64_t memory_available() const { return memory_available_; }
  std::size_t processor_count() const { return processor_count_; }
  const SystemSource& source() const { return source_; }

 private:
  SystemSource source_;
  std::optional<CpuTimes> previous_;
  float cpu_percent_ = 0.0f;
  std::uint64_t memory_total_ = 0;
  std::uint64_t memory_available_ = 0;
  std::size_t processor_count_ = 0;
};

struct Disk {
  std::string mount_point;
  std::uint64_t total = 0;      // bytes, fixed when the list is built
  std::uint64_t available = 0;  // bytes, refreshed by system_sample
};

// The mounted local disk file systems, each device once (its first mount), "/" first, then in mount
// order; total and free space as statvfs gives them now. Pseudo, memory, network and optical file
// systems are left out; an overlay counts only as the root file system.
std::vector<Disk> list_disks(const SystemSource& source = {});

// Figures of one process id as the process object holds them.
struct ProcessRecord {
  std::uint64_t start_time = 0;  // clock ticks after boot: the process's identity beside its pid
  std::uint64_t cpu_ticks = 0;   // user + system time at the last refresh
  double uptime = 0;             // seconds after boot at the last refresh
  std::uint64_t memory = 0;      // resident set in bytes
  float cpu_percent = 0.0f;
};

// The process system-information object: per process id, the figures of its last refresh.
class ProcessInfoSet {
 public:
  explicit ProcessInfoSet(SystemSource source = {});

  // Refreshes that one process. A new pid, or a pid now held by a process with another start time, is
  // measured afresh; a process that has ended (gone, or a zombie) loses its record.
  const ProcessRecord* refresh(std::uint32_t pid);
  const ProcessRecord* find(std::uint32_t pid) const;
  std::size_t size() const { return records_.size(); }

 private:
  SystemSource source_;
  std::unordered_map<std::uint32_t, ProcessRecord> records_;
};

struct SystemMetrics {
  float cpu_percent = 0.0f;
  std::uint64_t ram_used_mb = 0;
  std::uint64_t ram_total_mb = 0;
  double disk_used_gb = 0.0;
  double disk_total_gb = 0.0;
  std::int64_t timestamp = 0;
};

struct ProcessSample {
  float cpu_percent = 0.0f;
  std::uint64_t memory_mb = 0;
};

// Server id -> the process sample of this tick.
using ProcessSampleMap = std::unordered_map<std::string, ProcessSample>;

// Refreshes the processor load, the memory and the free space of every listed disk whose size is not 0
// (a disk whose statvfs fails keeps its previous figure), and reports the first disk only.
SystemMetrics system_sample(HostInfo& host, std::vector<Disk>& disks);

// One process's CPU percentage (100 per busy processor) and resident set in MiB; none when the object
// holds no record for the pid after the refresh.
std::optional<ProcessSample> process_sample(ProcessInfoSet& processes, std::uint32_t pid);

// {"cpuPercent","ramUsedMb","ramTotalMb","diskUsedGb","diskTotalGb","timestamp"}, compact.
std::string serialize_system_metrics(const SystemMetrics& metrics);

// Parsers of the proc files, for the samplers and their tests.
std::optional<CpuTimes> parse_proc_stat_cpu(std::string_view stat);
std::size_t count_processors(std::string_view stat);
// MemTotal and MemAvailable in bytes (MemFree when the kernel has no MemAvailable); none without MemTotal.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_meminfo(std::string_view meminfo);

struct PidStat {
  char state = '?';
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  std::uint64_t start_time = 0;
  std::uint64_t rss_pages = 0;
};
// The fields of <pid>/stat after the command name (which may hold spaces and parentheses).
std::optional<PidStat> parse_pid_stat(std::string_view stat);

}  // namespace quilm::monitor
