// Minimum client versions as the APIs and the admin actions see them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/device/client_policy.h"
#include "core/device/device.h"

namespace kovrin::port {

// What the client-version gate, the policy views and the APIs' policy routes
// use. Thread-safe. Where minimum client versions are switched off,
// NoClientPolicyConsole.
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
  // Whether ClientPolicy may wait for something outside this process's
  // memory (a store reloading from its database now and then).
  virtual bool MayBlock() const { return true; }
};

// The stand-in where minimum client versions are switched off: no policy,
// changes refused with "minimum client versions are switched off", an
// overview that is not enabled.
class NoClientPolicyConsole final : public ClientPolicyConsole {
 public:
  std::optional<core::device::ClientPolicy> ClientPolicy(std::string_view) override { return std::nullopt; }
  Status SetClientPolicy(const core::device::ClientPolicy&) override { return Off(); }
  Status ClearClientPolicy(std::string_view) override { return Off(); }
  core::device::ClientPolicyOverview ClientPolicyOverview(Time) override { return {.Enabled = false}; }
  bool MayBlock() const override { return false; }

 private:
  static Error Off() { return Error::Of(base::ErrorKind::kUnavailable, "minimum client versions are switched off"); }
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
