// Minimum client versions as the APIs and the admin actions see them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/device/client_policy.h"
#include "core/device/device.h"

namespace kovrin::port {

// What the client-version gate and the policy views read. Thread-safe.
class ClientPolicyConsole {
 public:
  virtual ~ClientPolicyConsole() = default;
  // The component's policy, or nullopt when none is set.
  virtual std::optional<core::device::ClientPolicy> ClientPolicy(std::string_view component) = 0;
  // The fleet overview with each component's newest released version.
  virtual core::device::ClientPolicyOverview ClientPolicyOverview() = 0;
};

// What the admin actions change. Thread-safe.
class ClientPolicyAdmin {
 public:
  virtual ~ClientPolicyAdmin() = default;
  [[nodiscard]] virtual Status ClearClientPolicy(std::string_view component) = 0;
  virtual std::optional<core::device::ClientPolicy> ClientPolicy(std::string_view component) = 0;
  // Every enrolled device, in the device registry's order.
  virtual std::vector<core::device::EnrolledDevice> Fleet() = 0;
  [[nodiscard]] virtual Status SetClientPolicy(const core::device::ClientPolicy& policy) = 0;
};

}  // namespace kovrin::port
