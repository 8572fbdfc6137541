// An in-memory notifier behind port::Notifier that records every event, with
// an optional hook that sees each one as it arrives. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "port/notifier.h"

namespace kovrin::testing {

class FakeNotifier final : public port::Notifier {
 public:
  using Hook = std::function<void(const core::notify::Event&)>;

  // Called for every later event after it is recorded, on the caller's
  // thread and outside the fake's lock.
  void SetHook(Hook hook);
  // Every event so far, in arrival order.
  std::vector<core::notify::Event> Events() const;

  void Notify(core::notify::Event event) override;

 private:
  mutable std::mutex mu_;
  std::vector<core::notify::Event> events_;  // guarded by mu_
  Hook hook_;  // guarded by mu_
};

}  // namespace kovrin::testing
