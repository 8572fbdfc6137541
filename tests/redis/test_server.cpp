/*
 * Runs a redis-server as a child process that a test can kill, freeze and start again. Start
 * spawns it with its output on a pipe and reads that log until the ready line, then leaves the
 * pipe to a thread that empties it. Kill ends the process, which closes the pipe and so lets that
 * thread finish. The reserved port is kept between runs, so the address survives a restart.
 */
#include "redis/test_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "base/bytes.h"
#include "crypto/digest.h"

extern char** environ;

namespace kovrin::testing {

PrivateRedis::PrivateRedis(std::string binary, std::vector<std::string> extra_args)
    : binary_(std::move(binary)), extra_args_(std::move(extra_args)) {}

// Destroying a joinable std::thread terminates the program, so drain_ must have been joined by
// Kill first.
PrivateRedis::~PrivateRedis() { Kill(); }

::testing::AssertionResult PrivateRedis::Start() {
  if (pid_ > 0) return ::testing::AssertionFailure() << "already running";
  // Only a first start may change ports and try up to five times. A restart must keep the known
  // address, so it gives up after one failure.
  const bool fresh = port_ == nullptr;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (fresh) port_ = std::make_unique<ReservedPort>();
    if (port_->port() == 0) return ::testing::AssertionFailure() << "no test port could be reserved";
    // clang-format off
    std::vector<std::string> args = {binary_, "--port", std::to_string(port_->port()), "--bind", "127.0.0.1",
                                     "--save", "", "--appendonly", "no", "--daemonize", "no",
                                     "--logfile", "", "--dir", dir_.path().string()};
    // clang-format on
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    // argv points into the strings of `args`, which must therefore stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) return ::testing::AssertionFailure() << "pipe failed";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid = -1;
    // The result is the error number itself, not -1 with errno. The path is used as given, without
    // a search of PATH.
    const int rc = posix_spawn(&pid, binary_.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      return ::testing::AssertionFailure() << "spawn " << binary_ << " failed: " << rc;
    }
    // The server says when it is ready; reading its log until then needs no
    // polling, and a failed start ends the log early.
    FILE* log = ::fdopen(out[0], "r");
    std::string text;
    bool ready = false;
    char line[1024];
    // End of file comes only once every write end is closed, which is why the parent has closed
    // its own copy above.
    while (std::fgets(line, sizeof(line), log) != nullptr) {
      text += line;
      if (std::string_view(line).find("Ready to accept connections") != std::string_view::npos) {
        ready = true;
        break;
      }
    }
    if (ready) {
      // Set only for a server that is ready, so Kill never acts on a failed attempt; that child is
      // killed and reaped below.
      pid_ = pid;
      // Without a reader the pipe would fill up and block the server in a write. The thread owns
      // `log` from here on and closes it.
      drain_ = std::thread([log] {
        char buf[1024];
        while (std::fgets(buf, sizeof(buf), log) != nullptr) {
        }
        std::fclose(log);
      });
      return ::testing::AssertionSuccess();
    }
    std::fclose(log);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!fresh) return ::testing::AssertionFailure() << "redis-server did not start again:\n" << text;
  }
  return ::testing::AssertionFailure() << "redis-server did not start";
}

void PrivateRedis::Kill() {
  // Besides making a repeated Kill harmless, the test keeps -1 away from kill(), where it would
  // address every process the caller may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // Joined after the process is gone, since only its exit ends the reading. Start can then assign
  // a new thread.
  if (drain_.joinable()) drain_.join();
}

void PrivateRedis::Pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PrivateRedis::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::string UniqueRedisPrefix() {
  auto id = crypto::NewUUID();
  return "kovrin:test:" + (id ? *id : std::string("no-uuid"));
}

}  // namespace kovrin::testing
