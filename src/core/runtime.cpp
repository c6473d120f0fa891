#include "core/runtime.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace quilm::core {
namespace {

unsigned worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }

struct Runtime {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
  std::vector<std::thread> workers;

  Runtime() {
    install_terminate_handler();
    for (unsigned i = 0; i < worker_count(); ++i) {
      workers.emplace_back([this, i] {
        set_thread_name(fmt::format("quilm-worker-{}", i));
        context.run();
      });
      // Workers live as long as the process; the process ends by exiting, never by joining them.
      workers.back().detach();
    }
  }
};

}  // namespace

boost::asio::io_context& runtime() {
  // Never destroyed: workers may still be running while the process exits.
  static Runtime* rt = new Runtime();
  return rt->context;
}

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency() * 2));
  return *pool;
}

}  // namespace quilm::core
