// The freeze state the APIs see, over the process's freeze manager.
#pragma once

#include <string_view>

#include "freeze/freeze.h"
#include "port/freeze_state.h"

namespace kovrin::gateway {

// `m` must outlive it.
class ManagerFreezeState final : public port::FreezeState {
 public:
  explicit ManagerFreezeState(freeze::Manager& m) : m_(m) {}
  bool IsFrozen() const override { return m_.IsFrozen(); }
  bool IsHardFrozen() const override { return m_.IsHardFrozen(); }
  freeze::State State() const override { return m_.State(); }
  Status TriggerSoftFreeze(std::string_view reason, std::string_view details) override {
    return m_.TriggerSoftFreeze(reason, details);
  }
  Status Unfreeze(std::string_view actor_id, std::string_view details) override {
    return m_.Unfreeze(actor_id, details);
  }

 private:
  freeze::Manager& m_;
};

}  // namespace kovrin::gateway
