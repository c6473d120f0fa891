#pragma once
// The process-wide fatal-error path. A panic runs the installed hook on the panicking thread and then
// ends the whole process at once: nothing unwinds and nothing can catch it.

#include <functional>
#include <optional>
#include <source_location>
#include <string>

#include <fmt/format.h>

namespace quilm::core {

struct PanicLocation {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
};

struct PanicInfo {
  std::optional<std::string> message;        // nullopt: the payload was not text
  std::optional<PanicLocation> location;     // nullopt: no source location is known
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Takes the installed hook out (the default hook, which prints to standard error, when none was set).
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// The runtime's default hook: "thread '{name}' panicked at {location}:\n{message}" on standard error.
void default_panic_hook(const PanicInfo& info);

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Panic with a formatted message: panic_fmt(std::source_location::current(), "x {}", y).
template <typename... Args>
[[noreturn]] void panic_fmt(std::source_location where, fmt::format_string<Args...> format, Args&&... args) {
  panic(fmt::format(format, std::forward<Args>(args)...), where);
}

// Runs the hook for an already-built panic and terminates.
[[noreturn]] void panic_with(const PanicInfo& info);

// An exception that escaped a thread or a task: its what() (or no text for a non-std exception) as the
// message, no location.
[[noreturn]] void panic_from_exception(std::exception_ptr error);

// Makes an exception escaping any thread a panic (std::terminate handler). Idempotent.
void install_terminate_handler();

// Names the current thread for the default hook's text.
void set_thread_name(std::string name);

}  // namespace quilm::core
