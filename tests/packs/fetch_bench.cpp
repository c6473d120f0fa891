// A 500 MB pack file over loopback HTTPS: `quilm-dev fetch` (guarded fetch, size and SHA-512 match, atomic
// write) against `curl -o F && sha512sum F` on the same server. Three alternating rounds; the best round of
// each counts. Run by hand: build/tests/quilm_packs_bench --benchmark_filter=Fetch
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/digest.h"
#include "support/https_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The body, its digest and the server are prepared once, outside the timed parts. Each round then
// times two child processes from start to exit, so program start-up counts for both sides.
void BM_FetchPackFile(benchmark::State& state) {
  constexpr std::size_t kSize = 500'000'000;
  std::string body(kSize, '\0');
  // Gives varied bytes that are the same in every run.
  for (std::size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string digest = quilm::base::sha512_hex(body);

  quilm::testing::HttpsServer server({"cdn.modrinth.com"});
  server->Get("/data/big.jar", [&](const httplib::Request&, httplib::Response& res) {
    // Streams straight from `body`, at most 1 MiB per call, instead of copying 500 MB into each
    // response. `body` is declared before the server and so outlives it, which the reference
    // captures need.
    res.set_content_provider(body.size(), "application/java-archive",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(body.data() + offset, std::min<size_t>(length, 1 << 20));
                             });
  });
  server.start();
  quilm::testing::TempDir dir;
  const fs::path ca = dir / "ca.pem";
  quilm::testing::write_file(ca, quilm::testing::test_ca_pem());
  const std::string url = "https://cdn.modrinth.com/data/big.jar";
  const std::string port = std::to_string(server.port());
  const double mb = static_cast<double>(kSize) / 1e6;
  const quilm::testing::ProcessOptions options{.env = {}, .timeout = std::chrono::minutes(5), .stdin_text = {}};

  double best_curl = 1e9, best_ours = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      const fs::path by_curl = dir / "curl.jar", by_us = dir / "ours.jar";
      auto start = Clock::now();
      // --resolve sends the real host name to the loopback port, so the certificate is still
      // checked against cdn.modrinth.com. sha512sum runs only if curl succeeds.
      const auto curl = quilm::testing::run_process(
          {"sh", "-c",
           fmt::format("curl -s --cacert '{}' --resolve cdn.modrinth.com:{}:127.0.0.1 -o '{}' "
                       "https://cdn.modrinth.com:{}/data/big.jar && sha512sum '{}'",
                       ca.string(), port, by_curl.string(), port, by_curl.string())},
          options);
      const double curl_seconds = seconds_since(start);
      start = Clock::now();
      // The cap of 536870912 bytes lies above the file's 500000000, so it does not stop the
      // download.
      const auto ours = quilm::testing::run_process(
          {quilm::testing::built_program("quilm-dev"), "fetch", "--trust-ca", ca.string(), "--route",
           "cdn.modrinth.com=" + port, "--hosts", "modrinth", "--cap", "536870912", "--size", std::to_string(kSize),
           "--sha512", digest, url, by_us.string()},
          options);
      const double our_seconds = seconds_since(start);
      // sha512sum prints the digest first, hence the prefix test. quilm-dev got the digest as an
      // argument, so its exit code is enough.
      if (curl.exit_code != 0 || !curl.out.starts_with(digest) || ours.exit_code != 0) {
        state.SkipWithError((curl.err + ours.out).c_str());
        return;
      }
      // Both programs create their file anew in every round.
      fs::remove(by_curl);
      fs::remove(by_us);
      best_curl = std::min(best_curl, curl_seconds);
      best_ours = std::min(best_ours, our_seconds);
      std::printf("round %d: curl+sha512sum %.0f MB/s, quilm-dev fetch %.0f MB/s\n", round + 1, mb / curl_seconds,
                  mb / our_seconds);
    }
  }
  state.counters["file_MB"] = mb;
  state.counters["curl_MBps"] = mb / best_curl;
  state.counters["ours_MBps"] = mb / best_ours;
  // Above 1 means quilm-dev was faster: 2.0 s against 1.6 s gives 1.25, or 250 against 312.5 MB/s.
  state.counters["ratio"] = best_curl / best_ours;
}
// The function does its own three rounds, so one iteration is enough. Its reported time covers all
// rounds of both programs; the comparison is in the counters. Real time is used because the work
// happens in child processes.
BENCHMARK(BM_FetchPackFile)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
