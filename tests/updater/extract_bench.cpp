// Unpacking a server artifact: `tar -xJf` (xz in a second process) against extract_tar_checked, on a
// ~500 MB tree packed as one xz block. Three alternating rounds into fresh folders on one file system;
// the best round of each counts. Run by hand: build/tests/quilm_updater_bench --benchmark_filter=Extract
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "support/archive_maker.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "updater/archive.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Half text (words from a small vocabulary), half random bytes.
std::string file_bytes(std::size_t size, std::mt19937_64& gen) {
  // A fixed word list gives the text half the repetition that xz can shrink, while the random half
  // hardly shrinks at all.
  static const char* const kWords[] = {"server ", "player ", "resource ", "stream ", "citizen ", "vehicle ", "config\n",
                                       "ensure ", "native ", "script ",   "{ ",      "} ",       "= 1;\n",   "local "};
  std::string out;
  out.reserve(size);
  while (out.size() < size / 2) out += kWords[gen() % std::size(kWords)];
  // The last word may run past the half, so it is cut. For 1025 bytes that leaves 512 of text, and
  // the odd byte goes to the random half, which gets 513.
  out.resize(size / 2);
  out += quilm::testing::random_bytes(size - out.size(), static_cast<std::uint32_t>(gen()));
  return out;
}

// 20,000 files of 1-64 KiB and 100 of 1-8 MiB (both skewed to the small end), four of 50 MiB.
std::uint64_t make_tree(const fs::path& root) {
  // The fixed seed repeats the same draws on each run. Sizes and contents share this one
  // generator, so adding, removing or reordering a file changes the ones made after it.
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uint64_t total = 0;
  const auto put = [&](const fs::path& file, std::size_t size) {
    quilm::testing::write_file(file, file_bytes(size, gen));
    total += size;
  };
  for (int i = 0; i < 20'000; ++i) {
    const double u = unit(gen);
    // Cubing u pulls the exponent towards 0: u = 0.5 gives 1024 * 64^0.125, about 1.7 KiB, far
    // below the 32 KiB middle of the range.
    put(root / fmt::format("resources/r{:03}/f{:05}.lua", i % 400, i),
        static_cast<std::size_t>(1024 * std::pow(64.0, u * u * u)));
  }
  for (int i = 0; i < 100; ++i) {
    const double u = unit(gen);
    put(root / fmt::format("lib/l{:03}.so", i), static_cast<std::size_t>((1 << 20) * std::pow(8.0, u * u * u)));
  }
  for (int i = 0; i < 4; ++i) put(root / fmt::format("alpine/big{}.bin", i), 50u << 20);
  return total;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_ExtractArtifact(benchmark::State& state) {
  quilm::testing::TempDir dir;
  const fs::path tree = dir / "tree";
  const fs::path archive = dir / "fx.tar.xz";
  const std::uint64_t bytes = make_tree(tree);
  // One xz thread writes the stream as a single block, which leaves a decoder no separate blocks
  // to share among threads.
  const auto packed = quilm::testing::run_process(
      {"sh", "-c", fmt::format("tar -C '{}' -cf - . | xz -1 -T1 > '{}'", tree.string(), archive.string())},
      {.timeout = std::chrono::minutes(10)});
  if (packed.exit_code != 0) {
    state.SkipWithError(("packing failed: " + packed.err).c_str());
    return;
  }
  fs::remove_all(tree);
  // Speeds count the unpacked file bytes in units of 10^6, not the size of the archive.
  const double mb = static_cast<double>(bytes) / 1e6;

  double best_tar = 1e9, best_ours = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      const fs::path by_tar = dir / "by-tar", by_us = dir / "by-us";
      // tar -C needs a folder that exists, while extract_tar_checked is handed a path that has not
      // been created.
      fs::create_directories(by_tar);
      auto start = Clock::now();
      const auto tar = quilm::testing::run_process({"tar", "-xJf", archive.string(), "-C", by_tar.string()},
                                                   {.timeout = std::chrono::minutes(10)});
      // The time is taken before the folder is removed, so clean-up is not counted, and the two
      // unpacked trees are never on disk together.
      const double tar_seconds = seconds_since(start);
      fs::remove_all(by_tar);
      start = Clock::now();
      const auto ours = quilm::updater::extract_tar_checked(archive, by_us);
      const double our_seconds = seconds_since(start);
      fs::remove_all(by_us);
      if (tar.exit_code != 0 || !ours) {
        state.SkipWithError(ours ? tar.err.c_str() : ours.error().c_str());
        return;
      }
      best_tar = std::min(best_tar, tar_seconds);
      best_ours = std::min(best_ours, our_seconds);
      std::printf("round %d: tar %.0f MB/s, extract_tar_checked %.0f MB/s\n", round + 1, mb / tar_seconds,
                  mb / our_seconds);
    }
  }
  state.counters["tree_MB"] = mb;
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(archive)) / 1e6;
  state.counters["tar_MBps"] = mb / best_tar;
  state.counters["ours_MBps"] = mb / best_ours;
  // Above 1 means extract_tar_checked was faster: best times of 4 s and 2 s give 2.
  state.counters["ratio"] = best_tar / best_ours;
}
// Real time, because tar works in a child process whose CPU time is not this one's. One iteration
// is enough, as the body holds its own three rounds.
BENCHMARK(BM_ExtractArtifact)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
