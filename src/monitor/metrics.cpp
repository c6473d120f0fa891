/*
 * Measures processor, memory, disk and process figures from the proc files under a source's
 * proc_root. Small parsers turn file text into numbers; HostInfo and ProcessInfoSet keep the
 * previous counters, since a processor percentage is the difference between two readings.
 * system_sample refreshes the host and the disks that list_disks found, process_sample refreshes
 * one pid, and serialize_system_metrics writes the host's figures as JSON. A reading taken too
 * soon after the last one leaves the percentage and its base untouched.
 */
#include "monitor/metrics.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <unordered_set>

#include "base/file.h"
#include "base/json_write.h"

namespace quilm::monitor {
namespace {

constexpr std::uint64_t kMiB = 1024ull * 1024ull;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// A span shorter than this (per processor, in seconds) is too short to measure; the last figure stands.
constexpr double kMinSpanSeconds = 0.25;

long clock_ticks_per_second() {
  static const long ticks = [] {
    long v = sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100;
  }();
  return ticks;
}

std::uint64_t page_size() {
  static const std::uint64_t size = [] {
    long v = sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<std::uint64_t>(v) : 4096u;
  }();
  return size;
}

std::string_view skip_spaces(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// The next unsigned number after blanks; advances `s`.
std::optional<std::uint64_t> next_number(std::string_view& s) {
  s = skip_spaces(s);
  std::uint64_t v = 0;
  // A number too large for 64 bits gives nothing instead of a wrapped value; s has then lost its
  // leading blanks but not the digits.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return v;
}

// The next blank-separated field; advances `s`.
std::string_view next_field(std::string_view& s) {
  s = skip_spaces(s);
  std::size_t end = s.find_first_of(" \t");
  std::string_view field = s.substr(0, end);
  s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  return field;
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

std::optional<double> parse_uptime(std::string_view text) {
  // "12345.67 54321.00": whole seconds and hundredths.
  std::string_view s = text;
  auto whole = next_number(s);
  if (!whole) return std::nullopt;
  double seconds = static_cast<double>(*whole);
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    // Each digit weighs a tenth of the one before: "12.34" gives 12 + 3 * 0.1 + 4 * 0.01.
    double scale = 0.1;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      seconds += (s.front() - '0') * scale;
      scale /= 10;
      s.remove_prefix(1);
    }
  }
  return seconds;
}

// Mount points in mountinfo escape blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mount_path(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      // \040 gives 0 * 64 + 4 * 8 + 0 = 32, a blank. A backslash without three octal digits after
      // it is copied as it stands.
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Keeps memory-backed, kernel and network file systems out of the disk list; a type not named here
// is skipped, apart from an overlay root, which list_disks lets through.
bool is_local_disk_type(std::string_view type) {
  static const std::unordered_set<std::string_view> kTypes = {
      "ext2", "ext3",  "ext4",    "xfs",  "btrfs", "f2fs", "jfs",  "reiserfs", "zfs",    "bcachefs",
      "vfat", "msdos", "exfat",   "ntfs", "ntfs3", "fuseblk", "hfs", "hfsplus", "nilfs2",
  };
  return kTypes.contains(type);
}

}  // namespace

std::optional<DiskSpace> statvfs_space(const std::string& mount_point) {
  struct statvfs st {};
  if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
  // f_blocks and f_bfree count in units of f_frsize; f_bsize steps in when that is 0. f_bfree
  // includes blocks reserved for root, so total minus free is what is really in use.
  std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return DiskSpace{static_cast<std::uint64_t>(st.f_blocks) * unit, static_cast<std::uint64_t>(st.f_bfree) * unit};
}

std::int64_t source_now(const SystemSource& source) {
  if (source.unix_now) return source.unix_now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- parsers ----

std::optional<CpuTimes> parse_proc_stat_cpu(std::string_view stat) {
  std::string_view line = first_line(stat);
  if (next_field(line) != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal (guest time is already inside user and nice)
  std::array<std::uint64_t, 8> v{};
  std::size_t count = 0;
  while (count < v.size()) {
    auto n = next_number(line);
    if (!n) break;
    v[count++] = *n;
  }
  // The first four columns, up to idle, are required; columns after them that are absent count as
  // 0.
  if (count < 4) return std::nullopt;
  CpuTimes t;
  for (std::size_t i = 0; i < count; ++i) t.total += v[i];
  // Time spent waiting for I/O counts as idle, so a disk-bound host does not look busy.
  t.idle = v[3] + v[4];
  return t;
}

std::size_t count_processors(std::string_view stat) {
  std::size_t count = 0;
  while (!stat.empty()) {
    std::string_view line = first_line(stat);
    // The summary line "cpu ..." has a blank at index 3 and is not counted; "cpu0" and "cpu12"
    // are.
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') ++count;
    stat.remove_prefix(std::min(stat.size(), line.size() + 1));
  }
  return count;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_meminfo(std::string_view meminfo) {
  std::optional<std::uint64_t> total, available, free;
  while (!meminfo.empty()) {
    std::string_view line = first_line(meminfo);
    meminfo.remove_prefix(std::min(meminfo.size(), line.size() + 1));
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    auto value = next_number(rest);
    if (!value) continue;
    std::uint64_t bytes = *value;
    if (next_field(rest) == "kB") bytes *= 1024;
    if (key == "MemTotal") total = bytes;
    else if (key == "MemAvailable") available = bytes;
    else if (key == "MemFree") free = bytes;
  }
  if (!total) return std::nullopt;
  // A kernel that reports no MemAvailable is served with MemFree, usually a lower figure, since it
  // leaves out reclaimable cache.
  std::uint64_t avail = available ? *available : free.value_or(0);
  return std::pair{*total, avail};
}

std::optional<PidStat> parse_pid_stat(std::string_view stat) {
  // "pid (comm) state ppid ..." where comm may hold anything up to the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view s = stat.substr(close + 1);
  PidStat out;
  std::string_view state = next_field(s);
  if (state.size() != 1) return std::nullopt;
  out.state = state[0];
  // Fields 4.. (1-based numbering of proc(5)): utime 14, stime 15, starttime 22, rss 24.
  for (int field = 4; field <= 24; ++field) {
    std::string_view text = next_field(s);
    if (text.empty()) return std::nullopt;
    if (field != 14 && field != 15 && field != 22 && field != 24) continue;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) {
      // rss is signed in the kernel's output; a negative value reads as 0.
      if (field == 24 && text.starts_with('-')) v = 0;
      else return std::nullopt;
    }
    if (field == 14) out.utime = v;
    else if (field == 15) out.stime = v;
    else if (field == 22) out.start_time = v;
    else out.rss_pages = v;
  }
  return out;
}

// ---- host ----

HostInfo::HostInfo(SystemSource source) : source_(std::move(source)) {
  if (auto stat = base::read_whole_file(source_.proc_root / "stat")) {
    processor_count_ = count_processors(*stat);
    if (auto times = parse_proc_stat_cpu(*stat)) {
      previous_ = *times;
      // No earlier reading: the average since boot.
      if (times->total > 0) {
        cpu_percent_ = static_cast<float>(100.0 * (1.0 - static_cast<double>(times->idle) / times->total));
      }
    }
  }
  refresh_memory();
}

void HostInfo::refresh_cpu() {
  auto stat = base::read_whole_file(source_.proc_root / "stat");
  std::optional<CpuTimes> now = stat ? parse_proc_stat_cpu(*stat) : std::nullopt;
  if (!now) {
    cpu_percent_ = 100.0f;  // nothing read counts as no idle time
    return;
  }
  // Both counters are checked so that the unsigned subtractions below cannot wrap; the percentage
  // shown so far stays until the next measurable span.
  if (!previous_ || now->total < previous_->total || now->idle < previous_->idle) {
    previous_ = *now;  // counters went backwards: start measuring again
    return;
  }
  std::uint64_t span = now->total - previous_->total;
  // span adds up the ticks of the processors together, so the minimum grows with their number: 4
  // processors at 100 ticks per second need 0.25 * 100 * 4 = 100 ticks.
  double min_span = kMinSpanSeconds * static_cast<double>(clock_ticks_per_second()) *
                    static_cast<double>(std::max<std::size_t>(processor_count_, 1));
  // previous_ stays as it is, so calls in quick succession add up to a span that is long enough.
  if (static_cast<double>(span) < min_span) return;
  // Idle can grow by more than total when another column shrinks; the cap keeps the result from
  // going below 0.
  std::uint64_t idle = std::min(now->idle - previous_->idle, span);
  cpu_percent_ = static_cast<float>(100.0 * (1.0 - static_cast<double>(idle) / static_cast<double>(span)));
  previous_ = *now;
}

void HostInfo::refresh_memory() {
  auto meminfo = base::read_whole_file(source_.proc_root / "meminfo");
  auto figures = meminfo ? parse_meminfo(*meminfo) : std::nullopt;
  memory_total_ = figures ? figures->first : 0;
  memory_available_ = figures ? figures->second : 0;
}

// ---- disks ----

std::vector<Disk> list_disks(const SystemSource& source) {
  std::vector<Disk> disks;
  auto mountinfo = base::read_whole_file(source.proc_root / "self" / "mountinfo");
  if (!mountinfo) return disks;

  struct Mount {
    std::string device;
    std::string mount_point;
  };
  std::vector<Mount> mounts;
  std::string_view text = *mountinfo;
  while (!text.empty()) {
    std::string_view line = first_line(text);
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    std::string_view s = line;
    next_field(s);
    next_field(s);
    std::string_view device = next_field(s);
    next_field(s);
    std::string_view mount_point = next_field(s);
    // The number of optional fields varies, so the file system type is found behind the lone dash,
    // not by counting.
    auto sep = s.find(" - ");
    if (device.empty() || mount_point.empty() || sep == std::string_view::npos) continue;
    std::string_view tail = s.substr(sep + 3);
    std::string_view type = next_field(tail);
    std::string path = unescape_mount_path(mount_point);
    // A container's root is usually an overlay; other overlays are left out.
    if (!is_local_disk_type(type) && !(type == "overlay" && path == "/")) continue;
    mounts.push_back({std::string(device), std::move(path)});
  }
  // The root goes first for two reasons: system_sample reports disks.front(), and the loop below
  // keeps the first mount of a device. If 8:1 is mounted on /data and then on /, the entry kept is
  // /.
  std::stable_partition(mounts.begin(), mounts.end(), [](const Mount& m) { return m.mount_point == "/"; });

  std::unordered_set<std::string> seen;
  for (auto& m : mounts) {
    if (!seen.insert(m.device).second) continue;
    Disk disk{m.mount_point, 0, 0};
    // A disk whose space cannot be read stays listed with total 0, which system_sample takes as a
    // sign to leave it alone.
    if (source.disk_space) {
      if (auto space = source.disk_space(m.mount_point)) {
        disk.total = space->total;
        disk.available = space->free;
      }
    }
    disks.push_back(std::move(disk));
  }
  return disks;
}

// ---- processes ----

ProcessInfoSet::ProcessInfoSet(SystemSource source) : source_(std::move(source)) {}

const ProcessRecord* ProcessInfoSet::find(std::uint32_t pid) const {
  auto it = records_.find(pid);
  return it == records_.end() ? nullptr : &it->second;
}

const ProcessRecord* ProcessInfoSet::refresh(std::uint32_t pid) {
  auto text = base::read_whole_file(source_.proc_root / std::to_string(pid) / "stat");
  auto stat = text ? parse_pid_stat(*text) : std::nullopt;
  // A zombie or dead process still has a stat file until it is reaped, so the state decides, not
  // the file alone.
  if (!stat || stat->state == 'Z' || stat->state == 'X' || stat->state == 'x') {
    records_.erase(pid);  // ended: no figures rather than the last ones
    return nullptr;
  }
  auto uptime_text = base::read_whole_file(source_.proc_root / "uptime");
  // Seconds after boot; negative when unknown.
  double uptime = -1;
  if (uptime_text) uptime = parse_uptime(*uptime_text).value_or(-1);
  const double hz = static_cast<double>(clock_ticks_per_second());
  const std::uint64_t ticks = stat->utime + stat->stime;

  auto it = records_.find(pid);
  // A pid can be given to a new process; the start time tells them apart, so old ticks are not
  // subtracted from a stranger's.
  if (it == records_.end() || it->second.start_time != stat->start_time) {
    // Seen for the first time (or the pid was reused): the average since the process started.
    ProcessRecord record;
    record.start_time = stat->start_time;
    record.cpu_ticks = ticks;
    if (uptime >= 0) {
      record.uptime = uptime;
      // At uptime 1000 s and 100 ticks per second, a start at 99000 leaves a lifetime of 1000
      // ticks; 250 ticks used then make 25 percent.
      double lifetime = uptime * hz - static_cast<double>(stat->start_time);
      if (lifetime >= kMinSpanSeconds * hz) record.cpu_percent = static_cast<float>(100.0 * static_cast<double>(ticks) / lifetime);
    }
    record.memory = stat->rss_pages * page_size();
    it = records_.insert_or_assign(pid, record).first;
    return &it->second;
  }

  ProcessRecord& record = it->second;
  record.memory = stat->rss_pages * page_size();
  // Too short a span moves neither ticks nor uptime, so the next call measures from the same base.
  if (uptime >= 0 && uptime - record.uptime >= kMinSpanSeconds && ticks >= record.cpu_ticks) {
    double span = (uptime - record.uptime) * hz;
    // 100 is one processor fully used: 300 ticks in 2 s at 100 ticks per second give 150 percent.
    record.cpu_percent = static_cast<float>(100.0 * static_cast<double>(ticks - record.cpu_ticks) / span);
    record.cpu_ticks = ticks;
    record.uptime = uptime;
  }
  // The pointer leads into records_, and a later refresh of this pid may erase the record, so it
  // has to be read before then.
  return &record;
}

// ---- samplers ----

SystemMetrics system_sample(HostInfo& host, std::vector<Disk>& disks) {
  host.refresh_cpu();
  host.refresh_memory();
  const auto& space_of = host.source().disk_space;
  for (auto& disk : disks) {
    if (disk.total == 0 || !space_of) continue;
    // A failed query keeps the free space known before.
    if (auto space = space_of(disk.mount_point)) disk.available = space->free;
  }

  SystemMetrics m;
  m.cpu_percent = host.cpu_percent();
  std::uint64_t total = host.memory_total();
  // Without the cap, available above total would wrap the unsigned subtraction below.
  std::uint64_t available = std::min(host.memory_available(), total);
  m.ram_used_mb = (total - available) / kMiB;
  m.ram_total_mb = total / kMiB;
  if (!disks.empty()) {
    m.disk_total_gb = static_cast<double>(disks.front().total) / kGiB;
    m.disk_used_gb = m.disk_total_gb - static_cast<double>(disks.front().available) / kGiB;
  }
  m.timestamp = source_now(host.source());
  return m;
}

std::optional<ProcessSample> process_sample(ProcessInfoSet& processes, std::uint32_t pid) {
  // The refresh comes first, so an ended process gives nullopt instead of old figures.
  const ProcessRecord* record = processes.refresh(pid);
  if (record == nullptr) return std::nullopt;
  return ProcessSample{record->cpu_percent, record->memory / kMiB};
}

std::string serialize_system_metrics(const SystemMetrics& metrics) {
  base::json::Writer w;
  w.begin_object()
      .field("cpuPercent", metrics.cpu_percent)
      .field("ramUsedMb", metrics.ram_used_mb)
      .field("ramTotalMb", metrics.ram_total_mb)
      .field("diskUsedGb", metrics.disk_used_gb)
      .field("diskTotalGb", metrics.disk_total_gb)
      .field("timestamp", metrics.timestamp)
      .end_object();
  return w.take();
}

}  // namespace quilm::monitor
