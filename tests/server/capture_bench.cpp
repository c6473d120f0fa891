// A flood printer (one write per line, as fast as it can) under console capture, against the same printer
// writing into `cat >/dev/null`. Each iteration runs both, in turn; the counter "ratio" is the printer's
// speed under capture over its speed into cat (1.0: not slowed at all).
//   capture_attached  spawn_local with this process as the launcher: timed until the printer has ended;
//                     "stored_ratio" until its exit is collected too, every line stored (or pruned by the
//                     store's rule)
//   capture_alone     the keeper with no launcher attached: timed until the printer has ended
//
//   build/tests/quilm_server_bench --benchmark_filter=Flood [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/events.h"
#include "keeper/keeper.h"
#include "keeper/unix_socket.h"
#include "platform/process.h"
#include "server/definitions.h"
#include "server/launch.h"
#include "server/process_table.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace {

using namespace quilm;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 500000;

std::string printer() { return testing::built_program("tests/quilm_fixture_server"); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void wait_for(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

double into_cat() {
  const auto start = Clock::now();
  auto run = testing::run_process({"/bin/sh", "-c", "'" + printer() + "' --lines " + std::to_string(kLines) + " | cat >/dev/null"});
  benchmark::DoNotOptimize(run.exit_code);
  return seconds_since(start);
}

class NullSink : public core::EventSink {
 public:
  void emit(std::string_view, std::string payload) override { benchmark::DoNotOptimize(payload.data()); }
};

struct Timed {
  double printer = 0;  // until the printer has ended
  double stored = 0;   // until everything is stored (the launcher's case)
};

Timed under_capture() {
  testing::TempDir data;
  (void)testing::install_test_db(data.path());
  server::ServerConfig config;
  config.id = "flood-srv";
  config.launch.type = server::LaunchType::local_process;
  config.launch.command = "'" + printer() + "' --lines " + std::to_string(kLines);
  config.install_path.current() = data.path().string();
  const auto start = Clock::now();
  if (!server::spawn_local(config)) return {};
  const int pid = static_cast<int>(*server::find_running("flood-srv"));
  Timed timed;
  wait_for([&] { return !testing::process_alive(pid); });
  timed.printer = seconds_since(start);
  wait_for([] {
    return server::process_table().with_lock(
        [](server::ProcessTable::Map& map) { return map.at("flood-srv").keeper == nullptr; });
  });
  timed.stored = seconds_since(start);
  return timed;
}

Timed keeper_alone() {
  testing::TempDir dir;
  auto listener = keeper::listen_unix(dir.path(), "k.sock");
  keeper::KeeperOptions options;
  options.server_id = "flood-srv";
  options.socket_dir = dir.path();
  options.socket_name = "k.sock";
  options.program = printer();
  options.args = {"--lines", std::to_string(kLines)};
  options.working_dir = dir.path();
  platform::SpawnOptions spawn{testing::built_program("quilm-keeper"), keeper::keeper_arguments(options)};
  spawn.own_session = true;
  spawn.pass_fds = {listener->get()};
  const auto start = Clock::now();
  auto keeper = platform::spawn(spawn);
  listener->reset();
  // The printer is the keeper's only child: it has ended when the keeper has none left.
  const std::string children = "/proc/" + std::to_string(keeper->pid()) + "/task/" + std::to_string(keeper->pid()) + "/children";
  wait_for([&] { return !testing::read_file(children).empty(); });
  wait_for([&] { return testing::read_file(children).empty(); });
  const double took = seconds_since(start);
  (void)keeper->kill();
  return {took, took};
}

void Flood(benchmark::State& state, Timed (*captured)()) {
  core::set_event_sink(std::make_shared<NullSink>());
  double cat = 0, capture = 0, stored = 0;
  for (auto _ : state) {
    const double c = into_cat();
    const Timed q = captured();
    cat += c;
    capture += q.printer;
    stored += q.stored;
    state.SetIterationTime(q.printer);
  }
  state.counters["ratio"] = capture > 0 ? cat / capture : 0;
  state.counters["stored_ratio"] = stored > 0 ? cat / stored : 0;
  state.counters["lines_per_s"] = capture > 0 ? kLines * static_cast<double>(state.iterations()) / capture : 0;
  state.counters["cat_lines_per_s"] = cat > 0 ? kLines * static_cast<double>(state.iterations()) / cat : 0;
}

BENCHMARK_CAPTURE(Flood, capture_attached, under_capture)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Flood, capture_alone, keeper_alone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
