/*
 * Runs the panic probe as a child process and checks the signal that ends it, what it prints and
 * the crash reports it leaves. A separate process is needed because a panic ends in SIGABRT, which
 * would take the test program down too. Tests point the child's data folder at a temporary
 * directory and then read the reports from there. The parameterised suite at the end applies one
 * set of checks to several ways of panicking.
 */
#include <csignal>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quilm::app {
namespace {

using testing::ProcessOptions;
using testing::TempDir;

testing::ProcessResult run_probe(const std::vector<std::string>& args, const ProcessOptions& options) {
  std::vector<std::string> argv{testing::built_program("tests/quilm_panic_probe")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run_process(argv, options);
}

ProcessOptions with_data_home(const TempDir& dir) {
  ProcessOptions o;
  o.env["XDG_DATA_HOME"] = dir.path().string();
  return o;
}

std::vector<std::filesystem::path> reports_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  // directory_iterator throws on a missing folder; an empty list lets the caller's count check
  // report the failure.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

TEST(CrashReport, PanicWritesReportAndPreviousHookStillPrints) {
  TempDir data;
  auto r = run_probe({"fixed-clock", "1765000000", "disk on fire\nsecond line"}, with_data_home(data));
  // Stops the test when the probe did not die by a signal, since the next line dereferences the
  // value.
  ASSERT_TRUE(r.term_signal.has_value()) << r.err;
  EXPECT_EQ(*r.term_signal, SIGABRT);
  const auto file = data.path() / "QUILM" / "crashes" / "crash-1765000000.log";
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::string report = testing::read_file(file);
  // regex_match has to cover the whole report, so an extra line or a missing blank line at the end
  // fails. Only the line and column numbers are left open; the version is spelled out and must be
  // changed along with the program's.
  EXPECT_TRUE(std::regex_match(report, std::regex("QUILM crash\nversion: 0\\.1\\.6\ntimestamp: 1765000000\n"
                                                  "location: tests/app/panic_probe\\.cpp:\\d+:\\d+\n"
                                                  "message: disk on fire\nsecond line\n\n")))
      << report;
  EXPECT_NE(r.err.find("thread 'main' panicked at tests/app/panic_probe.cpp:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("disk on fire"), std::string::npos);
}

TEST(CrashReport, ClockBefore1970GivesZero) {
  TempDir data;
  // A clock value of -1000 is raised to 0, both in the file name and in the timestamp line.
  run_probe({"fixed-clock", "-1000", "early"}, with_data_home(data));
  const std::string report = testing::read_file(data.path() / "QUILM/crashes/crash-0.log");
  EXPECT_NE(report.find("\ntimestamp: 0\n"), std::string::npos) << report;
}

// Reports of one second are all kept, each in a file of its own that only its owner may read.
TEST(CrashReport, SameSecondKeepsEveryReport) {
  TempDir data;
  const auto dir = data.path() / "QUILM/crashes";
  std::filesystem::create_directories(dir);
  // Takes the first numbered name in advance. The first report gets the plain name, the second has
  // to pass over -1 and use -2, the third uses -3, and this file must keep its text.
  testing::write_file(dir / "crash-1765000001-1.log", "left by someone else");
  for (const char* message : {"first, and a longer message than the others", "second", "third"}) {
    run_probe({"fixed-clock", "1765000001", message}, with_data_home(data));
  }
  const std::pair<const char*, const char*> expected[] = {
      {"crash-1765000001.log", "message: first, and a longer message than the others\n\n"},
      {"crash-1765000001-1.log", "left by someone else"},
      {"crash-1765000001-2.log", "message: second\n\n"},
      {"crash-1765000001-3.log", "message: third\n\n"},
  };
  // Three reports and the file written above make four; the count also catches stray extra files.
  EXPECT_EQ(reports_in(dir).size(), std::size(expected));
  for (const auto& [name, ending] : expected) {
    EXPECT_TRUE(testing::read_file(dir / name).ends_with(ending)) << name;
    // The test wrote this file itself, so the owner-only mode of the reports is not expected of
    // it.
    if (std::string_view(name) != "crash-1765000001-1.log") {
      EXPECT_EQ(std::filesystem::status(dir / name).permissions(), std::filesystem::perms(0600)) << name;
    }
  }
}

TEST(CrashReport, NoDataFolderWritesNothingButStillPrints) {
  TempDir home;
  ProcessOptions o;
  // With neither XDG_DATA_HOME nor HOME there is no base folder for a report, yet the process must
  // still abort and print.
  o.env["XDG_DATA_HOME"] = std::nullopt;
  o.env["HOME"] = std::nullopt;
  auto r = run_probe({"message"}, o);
  EXPECT_EQ(r.term_signal, SIGABRT);
  EXPECT_NE(r.err.find("panicked at"), std::string::npos);
  EXPECT_NE(r.err.find("boom"), std::string::npos);
}

TEST(CrashReport, FallsBackToHomeLocalShare) {
  TempDir home;
  ProcessOptions o;
  o.env["XDG_DATA_HOME"] = std::nullopt;
  o.env["HOME"] = home.path().string();
  run_probe({"message"}, o);
  // No fixed clock is passed here, so the file name cannot be foretold and only the number of
  // reports is checked.
  EXPECT_EQ(reports_in(home.path() / ".local/share/QUILM/crashes").size(), 1u);
}

struct PanicKind {
  const char* mode;
  const char* message_line;   // expected "message: ..." line
  const char* location_part;  // expected start of the "location: ..." value
};

// GoogleTest finds this function through the type's namespace and shows the mode in failure
// messages, not the raw bytes of the struct.
void PrintTo(const PanicKind& kind, std::ostream* os) { *os << kind.mode; }

class PanicKinds : public ::testing::TestWithParam<PanicKind> {};

TEST_P(PanicKinds, EndTheProcessWithAReport) {
  const auto& kind = GetParam();
  TempDir data;
  auto r = run_probe({kind.mode}, with_data_home(data));
  ASSERT_EQ(r.term_signal, SIGABRT) << r.err;
  auto files = reports_in(data.path() / "QUILM/crashes");
  // An assertion, because files[0] is read next; it also fails when one panic leaves two reports.
  ASSERT_EQ(files.size(), 1u) << r.err;
  const std::string report = testing::read_file(files[0]);
  // The newline in front ties the match to the start of a line and the blank line after it to the
  // end of the message, so a longer message would not pass. The location is compared by its
  // beginning only, which leaves the line number free.
  EXPECT_NE(report.find(std::string("\nmessage: ") + kind.message_line + "\n\n"), std::string::npos) << report;
  EXPECT_NE(report.find(std::string("\nlocation: ") + kind.location_part), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(
    All, PanicKinds,
    ::testing::Values(PanicKind{"formatted", "value 3 of seven", "tests/app/panic_probe.cpp:"},
                      PanicKind{"worker", "worker task failed", "tests/app/panic_probe.cpp:"},
                      PanicKind{"config-thread", "config failed", "tests/app/panic_probe.cpp:"},
                      PanicKind{"thread-exception", "escaped from a thread", "<unknown>"},
                      PanicKind{"non-string", "<non-string panic payload>", "<unknown>"}),
    [](const auto& info) {
      // GoogleTest does not accept dashes in these names, so "config-thread" becomes
      // "configthread". Modes must still differ once their dashes are gone, as test names have to
      // be unique.
      std::string name = info.param.mode;
      std::erase(name, '-');
      return name;
    });

}  // namespace
}  // namespace quilm::app
