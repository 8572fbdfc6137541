// Running an independent peer program (openssl, tpm2-tools, Python 3 with
// `cryptography`) from a test and reading what it prints. Header only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"

extern char** environ;

namespace kovrin::testing {

struct CommandResult {
  int exit_code = -1;  // -1: could not start, or ended by a signal
  std::string out;  // standard output
};

// Runs argv[0] (looked up in PATH) with `input` on its standard input and
// waits for it. Standard error goes to the test's own.
inline CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = "") {
  CommandResult r;
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return r;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return r;
  }
  // Feed the input from a thread of its own so a child that writes before it
  // has read everything cannot stall both sides.
  std::thread feeder([fd = in[1], &input] {
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  feeder.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The system's Python 3, which has the `cryptography` package (Debian's
// python3-cryptography); another python3 earlier in PATH may not.
inline constexpr const char* kSystemPython = "/usr/bin/python3";

// Runs a Python 3 program with `input` on its standard input.
inline CommandResult RunPython(const std::string& program, const std::string& input = "") {
  return RunCommand({kSystemPython, "-c", program}, input);
}

}  // namespace kovrin::testing

// Skips the test when the system's Python 3 is missing, or fails it under
// CI=true, where scripts/install-deps has put it there.
#define KOVRIN_REQUIRE_PYTHON()                                                        \
  do {                                                                                 \
    if (!std::filesystem::exists(::kovrin::testing::kSystemPython)) {                  \
      if (::kovrin::testing::InCI()) FAIL() << "CI=true needs /usr/bin/python3";       \
      GTEST_SKIP() << "/usr/bin/python3 (with python3-cryptography) is not installed"; \
    }                                                                                  \
  } while (0)
