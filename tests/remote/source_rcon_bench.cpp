// One Source RCON command round trip on loopback: connect, (authenticate,) send, read the answer.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "remote/console_clients.h"
#include "remote/fake_consoles.h"

namespace {

// Times one command per iteration against a fake server that stays up for the whole run, so its
// start is not measured while connecting is. An answer other than the expected text ends the
// benchmark with an error instead of letting a failed exchange count as a fast one.
void run_round_trips(benchmark::State& state, std::optional<std::string> password) {
  quilm::testing::SourceRconOptions options;
  options.password = password;
  options.split_auth_reply = false;
  quilm::testing::FakeSourceRconServer fake(options);
  const quilm::remote::ConsoleTarget target{"127.0.0.1", fake.port()};
  boost::asio::io_context io;
  for (auto _ : state) {
    quilm::remote::ConsoleResult result;
    boost::asio::co_spawn(io, quilm::remote::source_rcon_command(target, password, "status"),
                   [&](std::exception_ptr, quilm::remote::ConsoleResult r) { result = std::move(r); });
    io.run();
    // run() leaves the context stopped once the coroutine is done; without this the next run()
    // would return at once, with nothing sent.
    io.restart();
    if (!result || *result != "ran status") {
      state.SkipWithError("round trip failed");
      break;
    }
  }
}

void BM_SourceRconRoundTrip(benchmark::State& state) { run_round_trips(state, std::nullopt); }
void BM_SourceRconRoundTripWithAuth(benchmark::State& state) { run_round_trips(state, "secret"); }

BENCHMARK(BM_SourceRconRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SourceRconRoundTripWithAuth)->Unit(benchmark::kMicrosecond);

}  // namespace
