// A small program that panics in the way its first argument names, for the crash-report tests.
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/crash_hook.h"
#include "core/panic.h"
#include "core/runtime.h"

using namespace quilm::core;
using namespace quilm::app;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  install_terminate_handler();
  set_thread_name("main");
  if (mode == "fixed-clock") {
    // Seconds since 1970 given as the second argument; negative means before 1970.
    const long long secs = std::stoll(argv[2]);
    install_crash_hook([secs] { return std::chrono::system_clock::time_point(std::chrono::seconds(secs)); });
  } else {
    install_crash_hook();
  }

  if (mode == "message" || mode == "fixed-clock") panic(argc > 3 ? argv[3] : "boom");
  if (mode == "formatted") panic_fmt(std::source_location::current(), "value {} of {}", 3, "seven");
  if (mode == "thread-exception") {
    std::thread([] { throw std::runtime_error("escaped from a thread"); }).join();
  }
  if (mode == "non-string") {
    std::thread([] { throw 42; }).join();
  }
  if (mode == "worker") {
    spawn([]() -> boost::asio::awaitable<void> {
      panic("worker task failed");
      co_return;
    }());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return 3;  // never reached when the panic ends the process
  }
  if (mode == "config-thread") {
    build_on_config_thread([]() -> quilm::shell::AppContext { panic("config failed"); });
    return 3;
  }
  return 2;
}
