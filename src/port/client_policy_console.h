// Minimum client versions as the APIs see them: the policy of each client
// component, its changes, and the fleet overview the consoles show.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "core/device/client_policy.h"

namespace kovrin::port {

// Safe to share between threads. Absent (nullptr) wherever minimum client
// versions are switched off.
class ClientPolicyConsole {
 public:
  virtual ~ClientPolicyConsole() = default;
  // The component's policy, or nullopt when none is set. Never fails: a
  // store that cannot be read answers from the copy it holds.
  [[nodiscard]] virtual std::optional<core::device::ClientPolicy> ClientPolicy(std::string_view component) = 0;
  // Stores the policy of its component, replacing any earlier one.
  [[nodiscard]] virtual Status SetClientPolicy(const core::device::ClientPolicy& policy) = 0;
  // Removes the component's policy; none set is no error.
  [[nodiscard]] virtual Status ClearClientPolicy(std::string_view component) = 0;
  // The policies against the enrolled devices at `now`, with the newest
  // released version of each component where one is known.
  [[nodiscard]] virtual core::device::ClientPolicyOverview ClientPolicyOverview(Time now) = 0;
};

}  // namespace kovrin::port
