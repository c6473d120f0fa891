/*
 * Turns a fatal error into a hook call followed by an abort. The panic functions build a PanicInfo
 * and pass it to panic_with, which fetches the current hook and runs it. The hook is shared by the
 * process under hook_mutex, while the thread name and the re-entry flag belong to each thread.
 */
#include "core/panic.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <pthread.h>

namespace quilm::core {
namespace {

// Built on first use, so code that runs during static initialisation can already lock it.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

PanicHook& installed_hook() {
  static PanicHook hook;
  return hook;
}

thread_local std::string thread_name;

std::string current_thread_name() {
  if (!thread_name.empty()) return thread_name;
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0 && buf[0] != '\0') return buf;
  return "<unnamed>";
}

[[noreturn]] void fail_fast() {
  std::fflush(stderr);
  std::abort();
}

// The hook itself is copied out under the lock and run without it, so a panicking hook or two threads
// panicking at once never deadlock on it.
PanicHook current_hook() {
  std::lock_guard lock(hook_mutex());
  return installed_hook() ? installed_hook() : PanicHook(default_panic_hook);
}

}  // namespace

void default_panic_hook(const PanicInfo& info) {
  std::string location = info.location ? fmt::format("{}:{}:{}", info.location->file, info.location->line,
                                                     info.location->column)
                                       : "<unknown>";
  std::string text = fmt::format("\nthread '{}' panicked at {}:\n{}\n", current_thread_name(), location,
                                 info.message.value_or("Box<dyn Any>"));
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

PanicHook take_panic_hook() {
  std::lock_guard lock(hook_mutex());
  PanicHook taken = installed_hook() ? std::move(installed_hook()) : PanicHook(default_panic_hook);
  // A moved-from std::function is in an unspecified state; the explicit null makes current_hook
  // fall back to the default.
  installed_hook() = nullptr;
  return taken;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  installed_hook() = std::move(hook);
}

void panic_with(const PanicInfo& info) {
  // A panic inside the hook must not recurse into the hook again.
  static thread_local bool panicking = false;
  if (!panicking) {
    panicking = true;
    current_hook()(info);
  }
  fail_fast();
}

void panic(std::string message, std::source_location where) {
  panic_with(PanicInfo{std::move(message),
                       PanicLocation{where.file_name(), static_cast<unsigned>(where.line()),
                                     static_cast<unsigned>(where.column())}});
}

void panic_from_exception(std::exception_ptr error) {
  PanicInfo info;
  try {
    // std::terminate can run without an active exception, which gives a null pointer here; the
    // message then stays nullopt, as for a non-std exception.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (...) {
  }
  panic_with(info);
}

void install_terminate_handler() {
  std::set_terminate([] { panic_from_exception(std::current_exception()); });
}

void set_thread_name(std::string name) {
  // Linux refuses thread names longer than 15 bytes plus the NUL, so the system gets a cut copy;
  // the full name is kept for the panic text.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  thread_name = std::move(name);
}

}  // namespace quilm::core
