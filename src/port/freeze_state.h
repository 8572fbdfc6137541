// The freeze state as the APIs read and change it.
#pragma once

#include <string_view>

#include "base/error.h"
#include "freeze/freeze.h"

namespace kovrin::port {

class FreezeState {
 public:
  virtual ~FreezeState() = default;
  [[nodiscard]] virtual bool IsFrozen() const = 0;
  [[nodiscard]] virtual bool IsHardFrozen() const = 0;
  [[nodiscard]] virtual freeze::State State() const = 0;
  [[nodiscard]] virtual Status TriggerSoftFreeze(std::string_view reason, std::string_view details) = 0;
  [[nodiscard]] virtual Status Unfreeze(std::string_view actor_id, std::string_view details) = 0;
};

}  // namespace kovrin::port
