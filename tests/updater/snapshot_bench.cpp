// Taking a snapshot: `cp -a` against copy_dir_recursive on one tree (20,000 small files, three of
// 100 MB), one run each into fresh folders on the same file system. Run by hand:
//   build/tests/quilm_updater_bench --benchmark_filter=Snapshot
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "support/archive_maker.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "updater/snapshot.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns the payload in bytes, which the rates are based on. The fixed seed repeats the same
// sizes and contents from run to run. The small files average about 8.7 kB, so they add roughly
// 174 MB to the 300 MB of large ones.
std::uint64_t make_tree(const fs::path& root) {
  std::mt19937_64 gen(11);
  std::uint64_t total = 0;
  for (int i = 0; i < 20'000; ++i) {
    // 512 to 16,895 bytes: the remainder is at most 16,383.
    const std::size_t size = 512 + gen() % (16 << 10);
    // The remainder by 200 puts 100 files in a folder: region000 gets chunks 0, 200, 400 and so
    // on.
    quilm::testing::write_file(root / fmt::format("world/region{:03}/chunk{:05}.dat", i % 200, i),
                               quilm::testing::random_bytes(size, static_cast<std::uint32_t>(gen())));
    total += size;
  }
  for (int i = 0; i < 3; ++i) {
    quilm::testing::write_file(root / fmt::format("bin/pak{}.bin", i),
                               quilm::testing::random_bytes(100'000'000, static_cast<std::uint32_t>(gen())));
    total += 100'000'000;
  }
  return total;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Ratio is cp's time over ours, so 2 s for cp against 1 s for ours gives 2, and a value above 1
// means ours was faster.
void BM_SnapshotCopy(benchmark::State& state) {
  quilm::testing::TempDir dir;
  const fs::path tree = dir / "install";
  const double mb = static_cast<double>(make_tree(tree)) / 1e6;
  double cp_seconds = 0, ours_seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const auto cp = quilm::testing::run_process({"cp", "-a", tree.string(), (dir / "by-cp").string()},
                                                {.timeout = std::chrono::minutes(10)});
    cp_seconds = seconds_since(start);
    start = Clock::now();
    const auto ours = quilm::updater::copy_dir_recursive(tree, dir / "by-us");
    ours_seconds = seconds_since(start);
    // If both copies failed, the message of ours is the one reported. Returning here keeps a
    // failed copy's time out of the rates.
    if (cp.exit_code != 0 || !ours) {
      state.SkipWithError(ours ? cp.err.c_str() : ours.error().message().c_str());
      return;
    }
  }
  std::printf("cp -a %.0f MB/s, copy_dir_recursive %.0f MB/s\n", mb / cp_seconds, mb / ours_seconds);
  state.counters["tree_MB"] = mb;
  state.counters["cp_MBps"] = mb / cp_seconds;
  state.counters["ours_MBps"] = mb / ours_seconds;
  state.counters["ratio"] = cp_seconds / ours_seconds;
}
// One iteration is a must: on a second one by-cp would exist, and cp would put the tree inside it
// as by-cp/install.
BENCHMARK(BM_SnapshotCopy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
