#include "app/app.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <pthread.h>

#include "app/crash_hook.h"
#include "app/data_lock.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "base/os_error.h"
#include "core/panic.h"
#include "shell/shell.h"
#include "shell/window_operations.h"

namespace quilm::app {
namespace {

struct ConfigJob {
  const std::function<shell::AppContext()>* build;
  std::optional<shell::AppContext> result;
};

void* config_thread_main(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  core::set_thread_name("quilm-config");
  try {
    job->result.emplace((*job->build)());
  } catch (...) {
    core::panic_from_exception(std::current_exception());
  }
  return nullptr;
}

}  // namespace

shell::AppContext build_on_config_thread(const std::function<shell::AppContext()>& build) {
  ConfigJob job{&build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, config_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) core::panic("unable to create thread with 8MiB stack: " + base::os_error_text(rc));
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

namespace {

void exit_when_refused(const std::expected<void, std::string>& locked) {
  if (locked) return;
  std::fprintf(stderr, "%s\n", locked.error().c_str());
  shell::end_process(1);
}

}  // namespace

void run() {
  const bool relaunched = take_relaunch_mark();
  core::install_terminate_handler();
  install_crash_hook();
  core::set_thread_name("main");

  const SetupPaths paths = default_setup_paths();
  // A restart of ours: the old instance gives up its name on the bus and then the folder as it ends.
  if (relaunched) exit_when_refused(lock_data_folder(paths, true));

  shell::Builder builder;
  for (auto& plugin : shell::default_plugins()) builder.plugin(std::move(plugin));
  builder.setup([paths] { return setup_app(paths); });
  builder.invoke_handler(invoke_handler);

  shell::AppContext context = build_on_config_thread(shell::build_app_context);
  auto app = builder.build(std::move(context));
  if (!app) core::panic("error while running QUILM: " + app.error());
  // A second start on this session presents the first one's window and ends; one where no bus tells
  // them apart finds the data folder locked.
  if (!(*app)->register_instance()) shell::end_process(0);
  if (!relaunched) exit_when_refused(lock_data_folder(paths, false));
  (*app)->run();
}

}  // namespace quilm::app
