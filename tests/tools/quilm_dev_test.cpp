// quilm-dev: one JSON line per call, exit 0 or 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/archive_maker.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quilm {
namespace {

TEST(QuilmDev, EachSubcommandPrintsOneJsonLine) {
  testing::TempDir tmp;
  testing::write_file(tmp / "a.tar.xz", testing::xz(testing::make_tar({testing::tar_file("run.sh", "#!/bin/sh\n")})));
  testing::write_file(tmp / "bad.tar.xz", "<html>not found</html>");
  testing::write_file(tmp / "b.zip", testing::make_zip({{"overrides/mods/a.jar", "jar bytes"}}));
  const std::string usage =
      R"({"ok":false,"error":"usage: quilm-dev extract ARCHIVE DIR | zip-entry ZIP NAME MAX OUT"})"
      "\n";
  const auto dir = [&](const char* name) { return (tmp / name).string(); };
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  } cases[] = {
      {{"extract", dir("a.tar.xz"), dir("x")}, 0, "{\"ok\":true}\n"},
      {{"extract", dir("bad.tar.xz"), dir("y")},
       1,
       "{\"ok\":false,\"error\":\"Archive entry error: the file is not in the xz format\"}\n"},
      {{"zip-entry", dir("b.zip"), "overrides/mods/a.jar", "100", dir("a.jar")}, 0, "{\"ok\":true,\"bytes\":9}\n"},
      {{"zip-entry", dir("b.zip"), "overrides/mods/a.jar", "8", dir("no.jar")},
       1,
       "{\"ok\":false,\"error\":\"Zip entry overrides/mods/a.jar is too large (9 bytes; the limit is 8)\"}\n"},
      {{"zip-entry", dir("b.zip"), "a.jar", "x", dir("no.jar")},
       1,
       "{\"ok\":false,\"error\":\"MAX must be a byte count\"}\n"},
      {{}, 1, usage},
      {{"extract", dir("a.tar.xz")}, 1, usage},
      {{"unpack", "a", "b"}, 1, usage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{testing::built_program("quilm-dev")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = testing::run_process(argv);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.out;
    EXPECT_EQ(run.out, c.out);
  }
  EXPECT_EQ(testing::read_file(tmp / "x/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(testing::read_file(tmp / "a.jar"), "jar bytes");
}

}  // namespace
}  // namespace quilm
