// The push relay's operator console, for a gateway that serves the relay's
// operator: the gateways that registered with the relay (its customers) and
// root's decisions on them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::port {

// One gateway registered with the relay, as the console lists it.
struct RelayCustomer {
  std::string ID;  // the customer id it registered under
  std::string State;  // its state at the relay ("pending", ...)
  std::string PublicURL;
  std::string KeyFingerprint;  // of the key it registered with
  int64_t HourlyCap = 0;
  std::string CreatedAt;  // as the relay writes it
  std::string LastActive;  // the last day it was active; may be empty
  bool operator==(const RelayCustomer&) const = default;
};

// Members in field order; "last_active_day" left out when empty.
inline void WriteJSON(json::Writer& w, const RelayCustomer& c) {
  w.BeginObject();
  w.Field("id", c.ID);
  w.Field("state", c.State);
  w.Field("public_url", c.PublicURL);
  w.Field("key_fingerprint", c.KeyFingerprint);
  w.Field("hourly_cap", c.HourlyCap);
  w.Field("created_at", c.CreatedAt);
  w.FieldOmitEmpty("last_active_day", c.LastActive);
  w.EndObject();
}

inline void ReadJSON(json::ObjectReader& r, RelayCustomer& c) {
  r.Field("id", c.ID);
  r.Field("state", c.State);
  r.Field("public_url", c.PublicURL);
  r.Field("key_fingerprint", c.KeyFingerprint);
  r.Field("hourly_cap", c.HourlyCap);
  r.Field("created_at", c.CreatedAt);
  r.Field("last_active_day", c.LastActive);
}

// "the relay only deletes a customer that is disabled — disable it first":
// wrapped in Delete's refusal of a customer that is not disabled; compare
// with Is().
inline const Error& ErrRelayDeleteNeedsDisabled() {
  static const Error e = Error::Sentinel(
      "the relay only deletes a customer that is disabled \xE2\x80\x94 disable it first", base::ErrorKind::kConflict);
  return e;
}

// Thread-safe and stateless; every call is one exchange with the console.
// Error texts begin with "relay admin: ".
class RelayConsole {
 public:
  virtual ~RelayConsole() = default;
  // The customers in `state`; every customer when it is empty.
  [[nodiscard]] virtual Result<std::vector<RelayCustomer>> Customers(std::string_view state) = 0;
  // Lets the customer in (`approve`) or shuts it out.
  [[nodiscard]] virtual Status Decide(std::string_view customer_id, bool approve) = 0;
  // Deletes a disabled customer.
  [[nodiscard]] virtual Status Delete(std::string_view customer_id) = 0;
};

// The stand-in where this gateway does not operate a push relay: every call
// fails with "relay admin: this gateway does not operate a push relay".
class NoRelayConsole final : public RelayConsole {
 public:
  Result<std::vector<RelayCustomer>> Customers(std::string_view) override { return Off(); }
  Status Decide(std::string_view, bool) override { return Off(); }
  Status Delete(std::string_view) override { return Off(); }

 private:
  static Error Off() {
    return Error::Of(base::ErrorKind::kUnavailable, "relay admin: this gateway does not operate a push relay");
  }
};

}  // namespace kovrin::port
