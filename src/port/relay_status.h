// How this gateway stands with the push relay, as the server information
// shows it.
#pragma once

#include <stop_token>
#include <string>

namespace kovrin::port {

// Thread-safe. An empty State means the gateway does not use the relay.
class RelayStatus {
 public:
  virtual ~RelayStatus() = default;
  // Whether root may take the gateway off the relay from the phone (the
  // relay came from an enrolment, not from the configuration file).
  [[nodiscard]] virtual bool CanLeave() const = 0;
  // The name the gateway is registered under at the relay; "" without one.
  [[nodiscard]] virtual std::string CustomerID() const = 0;
  // The relay's refusal word of the last status check ("pending",
  // "disabled" or "").
  [[nodiscard]] virtual std::string Detail() const = 0;
  // Asks the relay for the gateway's approval, at most once per few seconds
  // however often it is called; returns within a few seconds, sooner when
  // `cancel` is requested. The answer moves State and Detail.
  virtual void Refresh(std::stop_token cancel = {}) = 0;
  // "unregistered", "awaiting_approval", "active", "removed", or "" on
  // direct push.
  [[nodiscard]] virtual std::string State() const = 0;
};

}  // namespace kovrin::port
