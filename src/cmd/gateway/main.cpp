// kovrin-gateway: parses the command line, builds the start-up record and
// the gateway, and serves until SIGINT or SIGTERM.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "cmd/gateway/audit_open.h"
#include "gateway/config.h"
#include "gateway/db_lock.h"
#include "gateway/flags.h"
#include "gateway/server.h"
#include "logging/logging.h"

namespace {

// Ends the process without running destructors: threads of the components are
// still running. After a stop by signal the gateway's Shutdown has closed the
// database by then.
[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits for the first SIGINT or SIGTERM, logs "shutting_down" and shuts the
// gateway down; later signals are taken and ignored, so a second Ctrl-C does
// not kill a shutdown in progress.
void SignalTask(kovrin::gateway::GatewayServer* server) {
  const sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  kovrin::logging::Default().Info("shutting_down");
  (void)server->Shutdown();
  while (true) sigwait(&set, &sig);
}

// What a stray argument after the flags ends the process with: the
// argument, and how the command line is read.
std::string StrayArgumentLine(const std::string& arg) {
  return kovrin::base::StrCat("kovrin-gateway: unexpected argument ", kovrin::base::Quote(arg),
                              ": flags come before arguments, and the configuration file is given with -config "
                              "(kovrin-gateway -config gateway.toml ...)\n");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kovrin;  // NOLINT: the program's one entry point

  // Before any thread exists: the stop signals are taken by the signal task
  // alone, and a peer closing a socket must not kill the process.
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Request bodies of up to 2 MiB come and go. glibc raises its mmap
  // threshold to the largest block freed, after which such blocks come from
  // the heaps, and their pages stay resident once freed (under rounds of
  // malformed traffic the resident memory rose from 17 to 30-40 MiB). A
  // fixed threshold keeps every large block mapped, so freeing it returns it.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  const std::vector<std::string> args(argv + 1, argv + argc);
  const gateway::FlagParse parsed = gateway::ParseFlags(args);
  if (parsed.outcome != gateway::FlagOutcome::kRun) {
    std::fputs(parsed.diagnostics.c_str(), stderr);
    Exit(parsed.exit_status);
  }
  if (gateway::IsAuditOpen(parsed)) Exit(cmd::RunAuditOpen(gateway::AuditOpenArgs(parsed), stdout, stderr));
  // Parsing stops at the first argument that is no flag, so the flags after a
  // stray one (a configuration file named without -config) would be dropped
  // without a word and the gateway started with something else.
  if (!parsed.args.empty()) {
    std::fputs(StrayArgumentLine(parsed.args.front()).c_str(), stderr);
    Exit(2);
  }
  if (parsed.flags.Version) {
    std::fputs(gateway::VersionLine().c_str(), stdout);
    Exit(0);
  }

  logging::SetDefault(logging::New("", ""));
  auto cfg = gateway::BuildConfig(parsed.flags, logging::Default());
  if (!cfg) Exit(1);  // "config_load_failed" is logged already
  logging::SetDefault(*cfg->Logger);
  const logging::Logger log = *cfg->Logger;

  // Before anything opens the database; held until the process ends. A file
  // in use by another gateway is said in one plain line; any other failure is
  // a start that failed like any other.
  auto db_lock = gateway::LockSQLiteDatabase(*cfg);
  if (!db_lock) {
    if (db_lock.error().Is(base::ErrLockHeld())) {
      std::fprintf(stderr, "kovrin-gateway: %s\n", db_lock.error().message().c_str());
    } else {
      log.Error("gateway_create_failed", {{"error", db_lock.error()}});
    }
    Exit(1);
  }

  auto server = gateway::NewServer(std::move(*cfg));
  if (!server) {
    log.Error("gateway_create_failed", {{"error", server.error()}});
    Exit(1);
  }

  // The address is bound and the certificate loaded before the banner: a
  // start that cannot serve hands out no root token.
  if (auto st = (*server)->Listen(); !st) {
    log.Error("gateway_error", {{"error", st.error()}});
    Exit(1);
  }

  // The banner while no root signer exists.
  (*server)->BootstrapRootEnrollment();

  std::thread(SignalTask, server->get()).detach();

  if (auto st = (*server)->Start(); !st) {
    log.Error("gateway_error", {{"error", st.error()}});
    Exit(1);
  }
  Exit(0);
}
