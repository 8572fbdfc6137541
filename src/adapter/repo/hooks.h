// Change hooks shared by the stores of this module.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kovrin::adapter::repo {

// An append-only list of hooks. Fire calls the hooks registered before it
// started, in registration order, on the caller's task and outside the lock,
// so a hook may call back into its store or register another hook.
template <class... Args>
class HookList {
 public:
  using Hook = std::function<void(Args...)>;

  // A null hook is ignored.
  void Add(Hook hook) {
    if (!hook) return;
    std::lock_guard lock(mu_);
    auto next = std::make_shared<std::vector<Hook>>(*hooks_);
    next->push_back(std::move(hook));
    hooks_ = std::move(next);
  }

  void Fire(Args... args) const {
    std::shared_ptr<const std::vector<Hook>> hooks;
    {
      std::lock_guard lock(mu_);
      hooks = hooks_;
    }
    for (const Hook& h : *hooks) h(args...);
  }

 private:
  mutable std::mutex mu_;
  // Guarded by mu_; replaced whole by Add (copy on write), so Fire holds the
  // lock only to copy the pointer.
  std::shared_ptr<const std::vector<Hook>> hooks_ = std::make_shared<const std::vector<Hook>>();
};

}  // namespace kovrin::adapter::repo
