// Putting this gateway on the push relay, or taking it off, from a signed
// admin action. The enroller owns the relay credential files and the push
// route's switch; this port is what the admin actions see of it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kovrin::port {

// Thread-safe. Enroll and Leave are serialised inside and repeat their check
// under that serialisation, so of two enrolments approved at once the second
// fails with the check's message. Every error text is meant for root, who
// reads it on the phone.
class RelayEnroller {
 public:
  virtual ~RelayEnroller() = default;
  // Whether an enrolment under `customer_id` may start now: no Apple push
  // settings of the gateway's own, relay not in use yet, a well-formed name,
  // an https public address. Changes nothing.
  [[nodiscard]] virtual Status Check(std::string_view customer_id) = 0;
  // The customer id the gateway is registered under, when it may leave;
  // otherwise why not (no relay in use, or a relay from the configuration
  // file). Changes nothing.
  [[nodiscard]] virtual Result<std::string> CheckLeave() = 0;
  // Registers with the relay under `customer_id` and switches the push route.
  [[nodiscard]] virtual Status Enroll(std::string_view customer_id) = 0;
  // Withdraws the registration and switches the push route back.
  [[nodiscard]] virtual Status Leave() = 0;
  // The gateway's public address, as the relay will know it.
  [[nodiscard]] virtual std::string PublicURL() const = 0;
};

}  // namespace kovrin::port
