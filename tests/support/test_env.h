// Helpers shared by tests: the test servers that scripts/test starts, a clock
// moved by hand, temporary directories.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/time.h"

namespace kovrin::testing {

// True once `cond` holds, checked every 5 ms for up to `bound`: for waiting on
// something another thread or process does, without a fixed sleep.
template <class F>
bool Eventually(F cond, std::chrono::seconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// True when running under CI (CI=true): a missing test server is then a
// failure, not a skip.
bool InCI();

// The value of an environment variable naming a test server, or nullopt.
std::optional<std::string> ServerEnv(const char* var);

// A clock that only moves when told to. Thread-safe.
class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(base::Time start = base::Time::FromUnix(1767225600)) : now_(start) {}  // 2026-01-01
  base::Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(base::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  base::Time now_;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string Sub(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The permission bits of the file at `path` (the test fails on a missing file).
mode_t ModeOf(const std::string& path);

// The whole content of the file at `path`; "" when it cannot be read.
std::string Slurp(const std::string& path);

}  // namespace kovrin::testing

// Declares `out` holding the address of a test server taken from the
// environment variable `var`. Without it the test is skipped with a clear
// message, or fails under CI=true.
#define KOVRIN_REQUIRE_SERVER(var, out)                                                           \
  std::string out;                                                                                \
  do {                                                                                            \
    auto kovrin_env_ = ::kovrin::testing::ServerEnv(var);                                         \
    if (!kovrin_env_) {                                                                           \
      if (::kovrin::testing::InCI()) FAIL() << var << " is not set, but CI=true needs the server"; \
      GTEST_SKIP() << var << " is not set; scripts/test starts this test server";                \
    }                                                                                             \
    out = *kovrin_env_;                                                                           \
  } while (0)
