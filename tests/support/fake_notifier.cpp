/*
 * Records each event under the lock, then calls a copy of the hook after releasing it, so a hook
 * may itself call Events or SetHook.
 */
#include "support/fake_notifier.h"

#include <utility>

namespace kovrin::testing {

void FakeNotifier::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<core::notify::Event> FakeNotifier::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void FakeNotifier::Notify(core::notify::Event event) {
  Hook hook;
  {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    hook = hook_;
  }
  if (hook) hook(event);
}

}  // namespace kovrin::testing
