// A private software TPM per test: a fresh swtpm daemon with its own state,
// on a loopback port, ended when the fixture goes. Tests that use it are
// independent of each other and of the shared swtpm of scripts/test.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/strings.h"
#include "support/run_command.h"
#include "support/test_env.h"

namespace kovrin::testing {

// A loopback TCP port that was free a moment ago.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

class SwtpmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_SWTPM", swtpm);
    // swtpm binds its two ports before it turns into a daemon, so a zero exit
    // means it is serving; a port taken meanwhile makes it fail, and another
    // pair is tried.
    for (int attempt = 0; attempt < 20 && tcti_.empty(); ++attempt) {
      const int port = FreePort();
      if (port == 0 || port >= 65535) continue;
      const auto r = RunCommand({swtpm, "socket", "--tpm2", "--tpmstate", "dir=" + state_.path().string(), "--server",
                                 StrCat("type=tcp,port=", port, ",bindaddr=127.0.0.1"), "--ctrl",
                                 StrCat("type=tcp,port=", port + 1, ",bindaddr=127.0.0.1"), "--flags",
                                 "not-need-init,startup-clear", "--pid", "file=" + state_.Sub("pid"), "--daemon"});
      if (r.exit_code == 0) tcti_ = StrCat("swtpm:host=127.0.0.1,port=", port);
    }
    ASSERT_FALSE(tcti_.empty()) << "swtpm did not start";
    std::ifstream(state_.Sub("pid")) >> pid_;
  }

  void TearDown() override {
    if (pid_ <= 0) return;
    // Wait for the daemon (not our child) to end before its state goes.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    ::kill(pid_, SIGTERM);
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, 10000);
      ::close(pidfd);
    }
  }

  // Runs a tpm2-tools command against this TPM.
  CommandResult Tools(std::vector<std::string> argv) {
    argv.insert(argv.begin() + 1, {"-T", tcti_});
    return RunCommand(argv);
  }

  std::string tcti_;
  TempDir state_;
  pid_t pid_ = 0;
};

}  // namespace kovrin::testing
