// Minimum client versions as the signed admin actions change them: the stored
// policy of each component and the fleet of enrolled machines they are judged
// against. Absent (no object at all) when minimum client versions are
// switched off.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/device/client_policy.h"
#include "core/device/device.h"

namespace kovrin::port {

// Thread-safe. A change is visible to the next lookup on this gateway.
class ClientPolicyAdmin {
 public:
  virtual ~ClientPolicyAdmin() = default;
  // Removes the component's policy; none is no error. Error: "clear client
  // policy: <cause>".
  [[nodiscard]] virtual Status ClearClientPolicy(std::string_view component) = 0;
  // The component's policy, or nullopt when none is set.
  [[nodiscard]] virtual std::optional<core::device::ClientPolicy> ClientPolicy(std::string_view component) = 0;
  // A copy of every enrolled device, approved or not.
  [[nodiscard]] virtual std::vector<core::device::EnrolledDevice> Fleet() = 0;
  // Stores the policy of its component, replacing an earlier one. Error:
  // "save client policy: <cause>" (or the reload's, with the policy stored).
  [[nodiscard]] virtual Status SetClientPolicy(const core::device::ClientPolicy& policy) = 0;
};

}  // namespace kovrin::port
