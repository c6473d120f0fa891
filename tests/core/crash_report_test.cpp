/*
 * Compares the crash report's text byte for byte and checks how a clock time becomes whole seconds
 * since the epoch.
 */
#include "core/crash_report.h"

#include <chrono>

#include <gtest/gtest.h>

namespace quilm::core {
namespace {

TEST(CrashReport, TemplateIsExact) {
  PanicInfo info{"line one\nline two", PanicLocation{"src/x.cpp", 12, 7}};
  EXPECT_EQ(format_crash_report(info, "0.1.6", 1700000000),
            "QUILM crash\nversion: 0.1.6\ntimestamp: 1700000000\nlocation: src/x.cpp:12:7\n"
            "message: line one\nline two\n\n");
  // A default PanicInfo has neither location nor message; each line stays in the report with a
  // placeholder.
  EXPECT_EQ(format_crash_report(PanicInfo{}, "0.1.6", 0),
            "QUILM crash\nversion: 0.1.6\ntimestamp: 0\nlocation: <unknown>\nmessage: <non-string panic payload>\n\n");
}

TEST(CrashReport, SecondsBeforeEpochAreZero) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_seconds_of(system_clock::time_point(std::chrono::milliseconds(-500))), 0);
  EXPECT_EQ(unix_seconds_of(system_clock::time_point(std::chrono::seconds(-86400))), 0);
  // The fraction is dropped, not rounded: 1999 ms give 1.
  EXPECT_EQ(unix_seconds_of(system_clock::time_point(std::chrono::milliseconds(1999))), 1);
}

}  // namespace
}  // namespace quilm::core
