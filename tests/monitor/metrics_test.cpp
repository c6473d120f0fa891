/*
 * Runs the metrics code mostly against a made-up proc tree, so that the expected figures can be
 * worked out by hand, and in two tests against the real machine. HostInfo and ProcessInfoSet keep
 * the previous reading, and system_sample and process_sample measure the new counters against it.
 * The order in which a test writes files and takes samples therefore decides the result. The disk
 * list belongs to the caller and is refreshed in place by system_sample.
 */
#include "monitor/metrics.h"

#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "monitor/proc_fixture.h"
#include "platform/process.h"

namespace quilm::monitor {
namespace {

using testing::ProcTree;

TEST(ProcParsers, PidStatReadsPastTheCommandName) {
  struct Case {
    std::string text;
    // When this is false the remaining fields are fillers and are not compared.
    bool ok;
    char state;
    std::uint64_t utime, stime, start, rss;
  };
  const Case cases[] = {
      {testing::pid_stat_text(7, 'R', 11, 22, 3333, 44), true, 'R', 11, 22, 3333, 44},
      {testing::pid_stat_text(7, 'Z', 0, 0, 1, 0), true, 'Z', 0, 0, 1, 0},
      {"7 (x) S 1 2 3", false, '?', 0, 0, 0, 0},  // cut short
      {"7 x S 1", false, '?', 0, 0, 0, 0},        // no command name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto stat = parse_pid_stat(c.text);
    // Has to stop the test on a mismatch, because the lines below read through the optional.
    ASSERT_EQ(stat.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(stat->state, c.state);
    EXPECT_EQ(stat->utime, c.utime);
    EXPECT_EQ(stat->stime, c.stime);
    EXPECT_EQ(stat->start_time, c.start);
    EXPECT_EQ(stat->rss_pages, c.rss);
  }
}

TEST(ProcParsers, StatCpuLineAndProcessorCount) {
  // The total is 100 + 50 + 800 + 50 = 1000. Idle time is 800 + 50 = 850, because the fourth
  // argument, time spent waiting for input and output, counts as idle too.
  auto t = parse_proc_stat_cpu(testing::stat_text(100, 50, 800, 50, 3));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 1000u);
  EXPECT_EQ(t->idle, 850u);
  EXPECT_EQ(count_processors(testing::stat_text(1, 1, 1, 1, 3)), 3u);
  // A line for a single processor must not pass for the summary line, and a summary line with too
  // few fields is refused rather than filled with zeros.
  EXPECT_FALSE(parse_proc_stat_cpu("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(parse_proc_stat_cpu("cpu 1 2\n"));
  EXPECT_FALSE(parse_proc_stat_cpu(""));
}

// ---- host ----

TEST(HostSample, ProcessorLoadOverTheSpanSinceThePreviousRefresh) {
  // The counters are in clock ticks. Scaling by the machine's tick rate makes the spans below
  // whole seconds on any system.
  const std::uint64_t hz = static_cast<std::uint64_t>(testing::clock_ticks());
  struct Case {
    const char* name;
    std::string next;  // stat after the object was built ("" = file removed)
    // In the busy span 50 + 25 seconds of work stand against 20 + 5 seconds idle, so 75 of 100
    // gives 75 %. The short span adds a single tick, too little to measure, and leaves the 20 % in
    // place.
    float expected;
  };
  // Built from user 100, system 100, idle 800: 20 % since boot. Two processors.
  const Case cases[] = {
      {"busy span", testing::stat_text(100 + 50 * hz, 100 + 25 * hz, 800 + 20 * hz, 5 * hz), 75.0f},
      {"idle span", testing::stat_text(100, 100, 800 + 2 * hz, 0), 0.0f},
      {"span too short keeps the last figure", testing::stat_text(101, 100, 800, 0), 20.0f},
      {"unreadable counts as no idle time", "", 100.0f},
      {"garbage counts as no idle time", "nonsense\n", 100.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcTree proc;
    proc.write("stat", testing::stat_text(100, 100, 800, 0));
    // The constructor takes the first reading, so the stat file must exist before it. That reading
    // is 200 busy ticks of 1000, hence the 20 % below, and it opens the span that the next sample
    // closes.
    HostInfo host(proc.source());
    EXPECT_EQ(host.processor_count(), 2u);
    EXPECT_FLOAT_EQ(host.cpu_percent(), 20.0f);
    if (c.next.empty()) proc.remove("stat");
    else proc.write("stat", c.next);
    std::vector<Disk> disks;
    EXPECT_FLOAT_EQ(system_sample(host, disks).cpu_percent, c.expected);
  }
}

TEST(HostSample, MemoryInWholeMebibytes) {
  struct Case {
    const char* meminfo;  // nullptr: no file
    // A number without a unit is taken as bytes, one with kB as 1024 bytes. In the second case
    // 2097152 - 524288 = 1572864 bytes is 1.5 MiB, cut to 1; dividing each value first would give
    // 2 - 0 = 2.
    std::uint64_t used_mb, total_mb;
  };
  const Case cases[] = {
      {"MemTotal: 2147483647\nMemAvailable: 2147483647\n", 0, 2047},
      {"MemTotal: 2097152\nMemFree: 1\nMemAvailable: 524288\n", 1, 2},  // subtract in bytes, then divide
      {"MemTotal:       24682084 kB\nMemFree:        17617944 kB\nMemAvailable:   21331012 kB\n", 3272, 24103},
      {"MemTotal: 4096 kB\nMemFree: 1024 kB\n", 3, 4},  // no MemAvailable: MemFree
      {"MemFree: 1024 kB\n", 0, 0},                      // no total
      {nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meminfo ? c.meminfo : "(none)");
    ProcTree proc;
    proc.write("stat", testing::stat_text(1, 1, 1, 1));
    // Without this write the tree has no meminfo at all, and both figures must come out as 0
    // rather than as an error.
    if (c.meminfo) proc.write("meminfo", c.meminfo);
    HostInfo host(proc.source());
    std::vector<Disk> disks;
    auto m = system_sample(host, disks);
    EXPECT_EQ(m.ram_used_mb, c.used_mb);
    EXPECT_EQ(m.ram_total_mb, c.total_mb);
  }
}

TEST(HostSample, MeminfoReadAgainOnEverySample) {
  ProcTree proc;
  proc.write("meminfo", "MemTotal: 8192 kB\nMemAvailable: 8192 kB\n");
  HostInfo host(proc.source());
  std::vector<Disk> disks;
  EXPECT_EQ(system_sample(host, disks).ram_used_mb, 0u);
  proc.write("meminfo", "MemTotal: 8192 kB\nMemAvailable: 1024 kB\n");
  // 8192 - 1024 = 7168 kB, which is 7 MiB.
  EXPECT_EQ(system_sample(host, disks).ram_used_mb, 7u);
  // Memory has no last figure to fall back on: once the file is gone, both values drop to 0.
  proc.remove("meminfo");
  auto m = system_sample(host, disks);
  EXPECT_EQ(m.ram_used_mb, 0u);
  EXPECT_EQ(m.ram_total_mb, 0u);
}

// ---- disks ----

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// The third field is the device and the fifth the mount point; the file system type follows the
// lone dash. The /etc/hosts line repeats device 254:0 of the root, so it is the same file system
// seen twice. In the last line \040 is the octal escape for a space. The root stands after /boot
// here, so its first place in the result cannot come from the file order.
const char* kMountinfo =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "23 27 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw\n"
    "25 23 0:23 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
    "26 27 254:1 / /boot rw,relatime shared:2 - ext4 /dev/vda1 rw\n"
    "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "28 27 254:0 /etc/hosts /etc/hosts rw,relatime - ext4 /dev/vda rw\n"
    "29 26 254:2 / /boot/efi rw,relatime - vfat /dev/vda2 rw\n"
    "30 27 0:40 / /mnt/share rw,relatime - nfs4 server:/export rw\n"
    "31 27 11:0 / /media/cdrom ro,relatime - iso9660 /dev/sr0 ro\n"
    "32 27 0:41 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw\n"
    "33 27 8:17 / /mnt/my\\040disk rw,relatime - xfs /dev/sdb1 rw\n";

TEST(Disks, LocalFileSystemsOnceEachRootFirst) {
  ProcTree proc;
  proc.write("self/mountinfo", kMountinfo);
  auto source = proc.source();
  std::vector<std::string> asked;
  // Replaces the real space query, so the mounts need not exist, and records which ones are asked
  // about.
  source.disk_space = [&](const std::string& mount) -> std::optional<DiskSpace> {
    asked.push_back(mount);
    // One mount fails its query, to show that it is still listed, only with size 0.
    if (mount == "/boot/efi") return std::nullopt;
    return DiskSpace{10 * kGiB, 4 * kGiB};
  };
  auto disks = list_disks(source);
  std::vector<std::string> mounts;
  for (const auto& d : disks) mounts.push_back(d.mount_point);
  EXPECT_EQ(mounts, (std::vector<std::string>{"/", "/boot", "/boot/efi", "/mnt/my disk"}));
  // Equal lists mean one query per kept mount, in the final order, and none for the mounts left
  // out, such as the network share.
  EXPECT_EQ(asked, mounts);
  ASSERT_EQ(disks.size(), 4u);
  EXPECT_EQ(disks[0].total, 10 * kGiB);
  EXPECT_EQ(disks[2].total, 0u);  // unreadable when listed: size 0, never refreshed

  // An overlay counts as the root file system only.
  proc.write("self/mountinfo",
             "1 0 0:41 / / rw - overlay overlay rw\n"
             "2 1 254:0 /etc/hosts /etc/hosts rw - ext4 /dev/vda rw\n"
             "3 1 0:42 / /var/lib/x rw - overlay overlay rw\n");
  // The root overlay has its own device number, so /etc/hosts is now the first mount of 254:0 and
  // stays, whereas in the first tree it repeated the root's device. The overlay at /var/lib/x is
  // still left out.
  mounts.clear();
  for (const auto& d : list_disks(source)) mounts.push_back(d.mount_point);
  EXPECT_EQ(mounts, (std::vector<std::string>{"/", "/etc/hosts"}));
}

TEST(Disks, OnlyTheFirstDiskIsReportedAndAFailedRefreshKeepsItsFigure) {
  ProcTree proc;
  proc.write("stat", testing::stat_text(1, 1, 1, 1));
  auto source = proc.source();
  std::map<std::string, std::optional<DiskSpace>> space = {
      {"/", DiskSpace{100 * kGiB, 75 * kGiB}},
      {"/data", DiskSpace{1000 * kGiB, 1 * kGiB}},
  };
  std::vector<std::string> asked;
  // Both containers are captured by reference, so a later change to the space map reaches the
  // existing HostInfo.
  source.disk_space = [&](const std::string& mount) {
    asked.push_back(mount);
    return space[mount];
  };
  HostInfo host(source);
  // The free space given here differs from what the query returns. A used figure of 50 would mean
  // that no refresh took place; 100 - 75 = 25 shows that it did.
  std::vector<Disk> disks = {{"/", 100 * kGiB, 50 * kGiB}, {"/data", 1000 * kGiB, 0}, {"/gone", 0, 0}};

  auto m = system_sample(host, disks);
  EXPECT_EQ(asked, (std::vector<std::string>{"/", "/data"}));  // a disk of size 0 is not refreshed
  EXPECT_DOUBLE_EQ(m.disk_total_gb, 100.0);
  EXPECT_DOUBLE_EQ(m.disk_used_gb, 25.0);
  // Disks after the first are refreshed in the list as well, although their figures do not enter
  // the sample.
  EXPECT_EQ(disks[1].available, 1 * kGiB);

  // From here the query for the root fails, and the 75 GiB free from the last good refresh must
  // stand.
  space["/"] = std::nullopt;
  m = system_sample(host, disks);
  EXPECT_DOUBLE_EQ(m.disk_used_gb, 25.0);

  std::vector<Disk> none;
  m = system_sample(host, none);
  EXPECT_EQ(m.disk_used_gb, 0.0);
  EXPECT_EQ(m.disk_total_gb, 0.0);
  // The tree's source supplies a fixed clock, which makes the timestamp predictable.
  EXPECT_EQ(m.timestamp, 1700000000);
}

// On a real machine only ranges and relations between the figures can be checked.
TEST(Disks, RealSystemHasARootFileSystemFigure) {
  auto disks = list_disks();
  for (const auto& d : disks) EXPECT_FALSE(d.mount_point.empty());
  HostInfo host;
  auto m = system_sample(host, disks);
  EXPECT_GE(m.cpu_percent, 0.0f);
  EXPECT_LE(m.cpu_percent, 100.0f);
  EXPECT_GT(m.ram_total_mb, 0u);
  EXPECT_LE(m.ram_used_mb, m.ram_total_mb);
  // A machine may list no usable disk, or one whose size could not be read, and then there is no
  // disk figure to check.
  if (!disks.empty() && disks[0].total > 0) {
    EXPECT_GT(m.disk_total_gb, 0.0);
    EXPECT_LE(m.disk_used_gb, m.disk_total_gb);
  }
}

// ---- processes ----

TEST(ProcessSample, FixtureTreeReadings) {
  const std::uint64_t hz = static_cast<std::uint64_t>(testing::clock_ticks());
  // Memory is given in pages. With pages of 4096 bytes this is 256, so 300 * mib_pages reads as
  // 300 MiB whatever the page size.
  const std::uint64_t mib_pages = 1024 * 1024 / testing::page_bytes();
  ProcTree proc;
  // The one set serves the whole test: each step is measured against the record the step before it
  // left, so the steps cannot be reordered.
  ProcessInfoSet set(proc.source());

  // Never seen and not running: no sample.
  proc.set_uptime(100);
  EXPECT_FALSE(process_sample(set, 4242));

  // First reading: the average since the process started (50 s ago, 25 s of processor time).
  proc.set_process(4242, 'S', 25 * hz, 50 * hz, 300 * mib_pages);
  auto first = process_sample(set, 4242);
  ASSERT_TRUE(first);
  EXPECT_NEAR(first->cpu_percent, 50.0f, 0.01);
  EXPECT_EQ(first->memory_mb, 300u);

  // 10 s later with 20 s of processor time: two processors kept busy.
  proc.set_uptime(110);
  proc.set_process(4242, 'R', 45 * hz, 50 * hz, 310 * mib_pages);
  auto second = process_sample(set, 4242);
  ASSERT_TRUE(second);
  EXPECT_NEAR(second->cpu_percent, 200.0f, 0.01);
  EXPECT_EQ(second->memory_mb, 310u);

  // Within the same instant: the last figure stands, memory is fresh.
  proc.set_process(4242, 'R', 46 * hz, 50 * hz, 5 * mib_pages);
  auto third = process_sample(set, 4242);
  ASSERT_TRUE(third);
  EXPECT_NEAR(third->cpu_percent, 200.0f, 0.01);
  EXPECT_EQ(third->memory_mb, 5u);

  // The pid now belongs to another process (other start time): measured afresh, since its start.
  proc.set_uptime(120);
  // It started at 110 s and has used 1 s in the 10 s up to 120, hence 10 %. Compared with the old
  // record, its processor time would seem to run backwards from 46 s to 1 s.
  proc.set_process(4242, 'S', 1 * hz, 110 * hz, 1 * mib_pages);
  auto reused = process_sample(set, 4242);
  ASSERT_TRUE(reused);
  EXPECT_NEAR(reused->cpu_percent, 10.0f, 0.01);
  EXPECT_EQ(set.find(4242)->start_time, 110 * hz);

  // Ended: a zombie, then gone; no figures, and the record is dropped.
  for (char state : {'Z', 'X'}) {
    // A live reading comes first in each round, so that there is a record for the ended state to
    // drop.
    proc.set_process(4242, 'S', 1 * hz, 110 * hz, 1 * mib_pages);
    ASSERT_TRUE(process_sample(set, 4242));
    proc.set_process(4242, state, 1 * hz, 110 * hz, 0);
    EXPECT_FALSE(process_sample(set, 4242)) << state;
    EXPECT_EQ(set.size(), 0u);
  }
  proc.set_process(4242, 'S', 1 * hz, 110 * hz, 1 * mib_pages);
  ASSERT_TRUE(process_sample(set, 4242));
  proc.remove("4242/stat");
  EXPECT_FALSE(process_sample(set, 4242));
  EXPECT_EQ(set.size(), 0u);
}

// Starts a script under /bin/sh and hands the child to the caller. It uses EXPECT because the
// ASSERT macros return without a value and so do not compile in a function that returns one.
platform::Child spawn_shell(const std::string& script) {
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.pipe_output = false;
  auto child = platform::spawn(options);
  EXPECT_TRUE(child) << child.error().message();
  return std::move(*child);
}

TEST(ProcessSample, RealBusyAndIdleChildren) {
  auto busy = spawn_shell("while :; do :; done");
  // With exec the shell turns into sleep under the same pid, so the pid sampled and killed is that
  // of the sleeping process itself.
  auto idle = spawn_shell("exec sleep 30");
  ProcessInfoSet set;
  // These first samples only set the starting point; the later ones then cover the 1.5 s of sleep
  // and not the start of the process.
  ASSERT_TRUE(process_sample(set, static_cast<std::uint32_t>(busy.pid())));
  ASSERT_TRUE(process_sample(set, static_cast<std::uint32_t>(idle.pid())));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto busy_sample = process_sample(set, static_cast<std::uint32_t>(busy.pid()));
  auto idle_sample = process_sample(set, static_cast<std::uint32_t>(idle.pid()));
  ASSERT_TRUE(busy_sample);
  ASSERT_TRUE(idle_sample);
  // One processor kept busy reads about 100 (a loaded machine may give it much less).
  EXPECT_GT(busy_sample->cpu_percent, 10.0f);
  // A single-threaded loop cannot use more than one processor; the 10 points above 100 leave room
  // for the coarse ticks.
  EXPECT_LT(busy_sample->cpu_percent, 110.0f);
  EXPECT_LT(idle_sample->cpu_percent, 5.0f);

  // Killed (a zombie until reaped): no figures once it has ended.
  ASSERT_TRUE(busy.kill());
  bool ended = false;
  // The signal takes effect some time after kill() returns, so this polls for up to 500 * 10 ms =
  // 5 s. Nobody has to reap the child first, as a zombie already gives no sample.
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = !process_sample(set, static_cast<std::uint32_t>(busy.pid()));
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
  ASSERT_TRUE(idle.kill());
}

}  // namespace
}  // namespace quilm::monitor
