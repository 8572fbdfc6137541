// A private software TPM per test: a fresh swtpm daemon with its own state,
// on a pair of reserved loopback ports, ended when the fixture goes. Tests
// that use it are independent of each other and of the shared swtpm of
// scripts/test.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/strings.h"
#include "support/reserved_port.h"
#include "support/run_command.h"
#include "support/test_env.h"

namespace kovrin::testing {

class SwtpmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_SWTPM", swtpm);
    // swtpm takes its port and the next one, both reserved for the life of
    // the fixture. It binds them before it turns into a daemon, so a zero
    // exit means it is serving; a port that a program outside the
    // reservations took meanwhile makes it fail, and another pair is tried.
    for (int attempt = 0; attempt < 5 && tcti_.empty(); ++attempt) {
      auto ports = std::make_unique<ReservedPort>(2);
      const int port = ports->port();
      if (port == 0) continue;
      const auto r = RunCommand({swtpm, "socket", "--tpm2", "--tpmstate", "dir=" + state_.path().string(), "--server",
                                 StrCat("type=tcp,port=", port, ",bindaddr=127.0.0.1"), "--ctrl",
                                 StrCat("type=tcp,port=", port + 1, ",bindaddr=127.0.0.1"), "--flags",
                                 "not-need-init,startup-clear", "--pid", "file=" + state_.Sub("pid"), "--daemon"});
      if (r.exit_code == 0) {
        tcti_ = StrCat("swtpm:host=127.0.0.1,port=", port);
        ports_ = std::move(ports);
      }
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
  std::unique_ptr<ReservedPort> ports_;  // swtpm's two, held until the fixture goes
  TempDir state_;
  pid_t pid_ = 0;
};

}  // namespace kovrin::testing
