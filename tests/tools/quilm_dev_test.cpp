// quilm-dev: one JSON line per call, exit 0 or 1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "base/digest.h"
#include "support/archive_maker.h"
#include "support/https_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quilm {
namespace {

// Runs the built program once for each row and compares its whole standard output, so a stray line
// or a missing newline fails too. The files are read afterwards, since an ok in the output does
// not prove that they were written.
TEST(QuilmDev, EachSubcommandPrintsOneJsonLine) {
  testing::TempDir tmp;
  // a.tar.xz holds one script and b.zip one 9-byte entry; bad.tar.xz is an HTML page under an
  // archive's name, so the refusal has to come from its bytes.
  testing::write_file(tmp / "a.tar.xz", testing::xz(testing::make_tar({testing::tar_file("run.sh", "#!/bin/sh\n")})));
  testing::write_file(tmp / "bad.tar.xz", "<html>not found</html>");
  testing::write_file(tmp / "b.zip", testing::make_zip({{"overrides/mods/a.jar", "jar bytes"}}));
  // Expected for a call with no arguments, one with too few and one with an unknown subcommand,
  // with exit code 1 in all three.
  const std::string usage =
      R"({"ok":false,"error":"usage: quilm-dev capture DATA COMMAND | copy-dir FROM TO | extract ARCHIVE DIR | )"
      R"(fetch [OPTIONS] URL OUT | )"
      R"(pack-manifest FILE | restore SNAPSHOT DIR | zip-entry ZIP NAME MAX OUT"})"
      "\n";
  const auto dir = [&](const char* name) { return (tmp / name).string(); };
  // The rows run in order in one shared folder, so the order matters: the first extracts to x,
  // which copy-dir and restore then read. The zip rows bracket the limit: the entry is 9 bytes, so
  // MAX 100 passes and MAX 8 is refused. The capture row writes one line to each output stream and
  // both count, hence stored 2.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  } cases[] = {
      {{"extract", dir("a.tar.xz"), dir("x")}, 0, "{\"ok\":true}\n"},
      {{"copy-dir", dir("x"), dir("x-copy")}, 0, "{\"ok\":true}\n"},
      {{"copy-dir", dir("none"), dir("z")}, 1, "{\"ok\":false,\"error\":\"No such file or directory (os error 2)\"}\n"},
      {{"restore", dir("x"), dir("x-restored")}, 0, "{\"ok\":true}\n"},
      {{"restore", dir("none"), dir("z")}, 1, "{\"ok\":false,\"error\":\"Rollback snapshot '" + dir("none") + "' does not exist\"}\n"},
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
      {{"capture", tmp.path().string(), "/bin/sh -c 'echo one; echo two >&2'"}, 0, "{\"ok\":true,\"stored\":2}\n"},
      {{"capture", tmp.path().string(), "'unclosed"},
       1,
       "{\"ok\":false,\"error\":\"Failed to parse launch command for capture: Unclosed quote in command: \\\"'unclosed\\\"\"}\n"},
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
  EXPECT_EQ(testing::read_file(tmp / "x-copy/run.sh"), "#!/bin/sh\n");
}

// One JSON line and the exit code of a quilm-dev run.
std::pair<int, std::string> quilm_dev(const std::vector<std::string>& args, const testing::ProcessOptions& options = {}) {
  std::vector<std::string> argv{testing::built_program("quilm-dev")};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto run = testing::run_process(argv, options);
  // A run that has no exit code becomes -1, which no caller expects.
  return {run.exit_code.value_or(-1), run.out};
}

// Downloads from a local HTTPS server under public host names, to show which host sets, caps,
// sizes and digests let a file through.
TEST(QuilmDev, FetchThroughTheGuards) {
  testing::TempDir tmp;
  // One server stands behind both names; the --route options below send each name to its port.
  testing::HttpsServer server({"cdn.modrinth.com", "github.com"});
  const std::string body(4096, 'm');
  server->Get("/data/a.jar", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/java-archive");
  });
  // The redirect leads to a file this server does have, under a name that is routed too. Following
  // it would find the file, so the refusal expected below comes from the host set.
  server->Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "https://github.com/data/a.jar");
  });
  server.start();
  testing::write_file(tmp / "ca.pem", testing::test_ca_pem());
  const std::string digest = base::sha512_hex(body);
  const std::vector<std::string> seams{"--trust-ca", (tmp / "ca.pem").string(), "--route",
                                       "cdn.modrinth.com=" + std::to_string(server.port()), "--route",
                                       "github.com=" + std::to_string(server.port())};
  const auto with_seams = [&](std::vector<std::string> rest) {
    std::vector<std::string> args{"fetch"};
    args.insert(args.end(), seams.begin(), seams.end());
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  };
  const std::string out = (tmp / "out" / "a.jar").string();
  const std::string url = "https://cdn.modrinth.com/data/a.jar";
  // The body is 4096 bytes: a cap of 4096 passes and 4095 fails. The wrong digest has 128
  // characters, the length of a SHA-512 in hex, so that row fails on the comparison and not on the
  // form. github.com is refused as a redirect target under modrinth but accepted as the URL under
  // manifest. The last two rows go without the seams because their options are already rejected.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  } cases[] = {
      {with_seams({"--hosts", "modrinth", "--cap", "4096", "--size", "4096", "--sha512", digest, url, out}), 0,
       R"({"ok":true,"bytes":4096,"sha512":")" + digest + "\"}\n"},
      {with_seams({"--hosts", "modrinth", "--cap", "4096", url, out}), 0,
       R"({"ok":true,"bytes":4096,"sha512":")" + digest + "\"}\n"},
      {with_seams({"--hosts", "modrinth", "--cap", "4095", url, out}), 1, R"({"ok":false,"error":"File too large"})" "\n"},
      {with_seams({"--hosts", "modrinth", "--cap", "4096", "--size", "4096", "--sha512", std::string(128, '0'), url, out}),
       1, R"({"ok":false,"error":"SHA-512 mismatch for https://cdn.modrinth.com/data/a.jar"})" "\n"},
      {with_seams({"--hosts", "modrinth", "--cap", "4096", "--size", "4095", "--sha512", digest, url, out}), 1,
       R"({"ok":false,"error":"Size mismatch for https://cdn.modrinth.com/data/a.jar"})" "\n"},
      {with_seams({"--hosts", "curseforge", "--cap", "4096", url, out}), 1,
       R"({"ok":false,"error":"Refused download from https://cdn.modrinth.com/data/a.jar"})" "\n"},
      {with_seams({"--hosts", "modrinth", "--cap", "4096", "https://cdn.modrinth.com/elsewhere", out}), 1,
       R"({"ok":false,"error":"Refused redirect to https://github.com/data/a.jar"})" "\n"},
      {with_seams({"--hosts", "manifest", "--cap", "4096", "https://github.com/data/a.jar", out}), 0,
       R"({"ok":true,"bytes":4096,"sha512":")" + digest + "\"}\n"},
      {with_seams({"--hosts", "everywhere", "--cap", "1", url, out}), 1,
       R"({"ok":false,"error":"--hosts expects manifest, modrinth or curseforge"})" "\n"},
      {{"fetch", "--route", "cdn.modrinth.com", url, out}, 1, R"({"ok":false,"error":"--route expects HOST=PORT"})" "\n"},
      {{"fetch", "--hosts", "modrinth", url, out}, 1,
       R"({"ok":false,"error":"usage: quilm-dev fetch [--trust-ca F] [--route H=P]... --hosts )"
       R"(manifest|modrinth|curseforge --cap N [--size N --sha512 HEX] URL OUT"})" "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quilm_dev(c.args), std::pair(c.exit_code, c.out)) << c.out;
  }
  // The rows share one target. The last success is the manifest row and the rows after it stop at
  // their options, so the file must still hold the full body.
  EXPECT_EQ(testing::read_file(out), body);
}

TEST(QuilmDev, PackManifestListsClientFilesAndTheirManualEntries) {
  testing::TempDir home;
  testing::ProcessOptions options;
  // The folders in the output lie under HOME, so a temp home makes them predictable whoever runs
  // the test.
  options.env["HOME"] = home.path().string();
  const std::string mc = (home / ".minecraft").string();
  // Both client files also yield a manual entry: mods/hand-fetched.jar is split into the file name
  // hand-fetched.jar and the folder mods, which is joined to .minecraft under HOME.
  EXPECT_EQ(quilm_dev({"pack-manifest", testing::fixture_file("packs/manifest.json")}, options),
            std::pair(0, R"({"ok":true,"clientFiles":["mods/hand-fetched.jar","shaderpacks/shine.zip"],"manual":[)"
                         R"({"name":"Hand Fetched","fileName":"hand-fetched.jar",)"
                         R"("page":"https://www.curseforge.com/minecraft/mc-mods/hand-fetched","folder":")" + mc +
                             R"(/mods"},{"name":"Shine","fileName":"shine.zip","page":"https://modrinth.com/project/shine",)"
                             R"("folder":")" + mc + R"(/shaderpacks"}]})" "\n"));
  EXPECT_EQ(quilm_dev({"pack-manifest", testing::fixture_file("packs/broken-manifest.json")}),
            std::pair(1, std::string(R"({"ok":false,"error":"Bad pack manifest: missing field `files`"})" "\n")));
  EXPECT_EQ(quilm_dev({"pack-manifest", testing::fixture_file("packs/unsafe-manifest.json")}),
            std::pair(1, std::string(R"({"ok":false,"error":"Pack manifest has an unsafe path: mods/../evil.jar"})" "\n")));
}

}  // namespace
}  // namespace quilm
