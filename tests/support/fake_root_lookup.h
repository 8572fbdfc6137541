// An in-memory port::RootLookup whose answer the test sets: a root, none, or
// a failure. Thread-safe. Header only.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "port/root_lookup.h"

namespace kovrin::testing {

class FakeRootLookup final : public port::RootLookup {
 public:
  explicit FakeRootLookup(bool has_root = false) : has_root_(has_root) {}

  Result<bool> HasRoot() override {
    calls_.fetch_add(1);
    std::lock_guard lock(mu_);
    if (failure_) return Error(*failure_);
    return has_root_;
  }

  void SetHasRoot(bool has_root) {
    std::lock_guard lock(mu_);
    has_root_ = has_root;
    failure_.reset();
  }
  // Every lookup fails with `message` until SetHasRoot.
  void Fail(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
  }
  int calls() const { return calls_.load(); }

 private:
  std::mutex mu_;
  bool has_root_;                       // guarded by mu_
  std::optional<std::string> failure_;  // guarded by mu_
  std::atomic<int> calls_{0};
};

}  // namespace kovrin::testing
