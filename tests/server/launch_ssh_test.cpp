// One real remote launch: sshd on 127.0.0.1 with throwaway keys, the system ssh client reached through a
// wrapper first on PATH that adds -F with the test's client configuration.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/app_dirs.h"
#include "platform/process.h"
#include "server/definitions.h"
#include "server/launch.h"
#include "server/launch_fixtures.h"
#include "server/process_table.h"
#include "support/test_db.h"

namespace quilm::server {
namespace {

using namespace std::chrono_literals;
using testing::run_on_runtime;

// Binding with sin_port left at zero makes the kernel choose an unused port, and getsockname reads
// that number back into addr. The socket is closed before the return so that sshd can bind the
// same port.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One connection attempt tells whether a listener is there. SetUp polls this through wait_until,
// because sshd needs a moment after it is spawned.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

class SshLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/sbin/sshd") || !std::filesystem::exists("/usr/bin/ssh")) {
      GTEST_SKIP() << "openssh-server is not installed";
    }
    // The error_code overload keeps a failed creation from throwing. The directory check below
    // decides, so a folder that already exists is enough even when this user could not have made
    // it.
    std::error_code ec;
    std::filesystem::create_directories("/run/sshd", ec);
    if (!std::filesystem::is_directory("/run/sshd")) GTEST_SKIP() << "cannot create /run/sshd";
    user_ = platform::login_name().value_or("root");
    ASSERT_TRUE(testing::install_test_db(data_.path()).has_value());

    const auto& d = dir_.path();
    // The empty -N value gives keys without a passphrase, so nothing prompts. ssh-keygen also
    // writes the .pub files, and the client's one becomes authorized_keys below.
    for (const char* key : {"host_key", "client_key"}) {
      auto made = testing::run_process({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (d / key).string()});
      ASSERT_EQ(made.exit_code, 0) << made.err;
    }
    std::filesystem::copy_file(d / "client_key.pub", d / "authorized_keys");
    port_ = free_port();
    // StrictModes is off because sshd would otherwise check the owner and mode of the key file and
    // its parent folders, which a temporary folder may not satisfy. prohibit-password still lets
    // root in with a key, which matters when the tests run as root.
    testing::write_file(d / "sshd_config",
                        fmt::format("Port {}\nListenAddress 127.0.0.1\nHostKey {}\nAuthorizedKeysFile {}\n"
                                    "PidFile {}\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                    "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                                    "PubkeyAuthentication yes\nUseDNS no\n",
                                    port_, (d / "host_key").string(), (d / "authorized_keys").string(),
                                    (d / "sshd.pid").string()));
    // BatchMode makes the client fail instead of asking. The host key is new on each run, so it is
    // accepted and not remembered; LogLevel ERROR keeps the notice about that out of standard
    // error, which the failing launch compares exactly.
    testing::write_file(d / "ssh_config",
                        fmt::format("Host *\n  IdentityFile {}\n  IdentitiesOnly yes\n  BatchMode yes\n"
                                    "  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n  GSSAPIAuthentication no\n",
                                    (d / "client_key").string()));
    std::filesystem::create_directories(bin_.path());
    // The wrapper records the arguments it was given, then hands them to the real client unchanged.
    testing::write_script(bin_ / "ssh", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + (bin_ / "ssh.args").string() +
                                            "'; done\nexec /usr/bin/ssh -F '" + (d / "ssh_config").string() +
                                            "' \"$@\"\n");

    // With -D sshd stays in the foreground, so the spawned child is the daemon itself and the kill
    // in TearDown reaches it.
    auto sshd = platform::spawn({"/usr/sbin/sshd", {"-D", "-e", "-f", (d / "sshd_config").string()}});
    ASSERT_TRUE(sshd.has_value());
    sshd_ = std::move(*sshd);
    ASSERT_TRUE(testing::wait_until([&] { return accepts(port_); }, 10s)) << "sshd did not start";
  }

  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp skipped or failed, so there may be no sshd to end.
    if (sshd_.pid() > 0) {
      (void)sshd_.kill();
      // An error from try_wait counts as "not ended yet", so the loop goes on until an exit status
      // arrives or 5 s have passed.
      testing::wait_until([&] { return sshd_.try_wait().value_or(std::nullopt).has_value(); }, 5s);
    }
  }

  testing::TempDir dir_, bin_, data_, remote_;
  std::string user_;
  int port_ = 0;
  platform::Child sshd_;
};

TEST_F(SshLaunchTest, RunsTheCommandInTheRemoteFolder) {
  testing::PathPrefix path(bin_.path());
  testing::write_script(remote_ / "start.sh", "pwd > launched.txt\necho started\n");
  testing::write_script(remote_ / "fail.sh", "echo 'no map' >&2\nexit 3\n");

  ServerConfig config;
  config.id = "ssh-e2e";
  config.launch.type = LaunchType::remote_ssh;
  config.launch.workdir = remote_.path().string();
  config.launch.command = "./start.sh";
  config.remote = {"127.0.0.1", static_cast<std::uint16_t>(port_), user_, std::nullopt};

  auto launched = run_on_runtime(launch_process(config));
  ASSERT_TRUE(launched.has_value()) << launched.error();
  EXPECT_EQ(testing::read_file(remote_ / "launched.txt"), remote_.path().string() + "\n");
  // The wrapper writes one argument per line, so the whole remote command is a single argument.
  // The file is read before the second launch, which appends to it.
  EXPECT_EQ(testing::read_file(bin_ / "ssh.args"),
            fmt::format("{}@127.0.0.1\n-p\n{}\ncd {} && ./start.sh\n", user_, port_, remote_.path().string()));
  // A remote launch that succeeds adds no entry to the local process table, so the state stays
  // Unknown.
  EXPECT_EQ(process_state("ssh-e2e"), ServerState::Unknown);

  config.launch.command = "./fail.sh";
  auto failed = run_on_runtime(launch_process(config));
  ASSERT_FALSE(failed.has_value());
  // The remote script's standard error becomes the message with its line feed kept.
  EXPECT_EQ(failed.error(), "SSH launch failed for ssh-e2e: no map\n");
  EXPECT_EQ(process_state("ssh-e2e"), ServerState::Unknown);
}

}  // namespace
}  // namespace quilm::server
