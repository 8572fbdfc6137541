// The client of the push relay's operator console: for a gateway that
// serves the relay's operator, the gateways registered with the relay and
// root's decisions on them. Error texts begin with "relay admin: ".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpclient/client.h"
#include "port/relay_console.h"

namespace kovrin::adapter::push {

// Stateless and thread-safe; each call is one exchange of at most 15 s.
class RelayAdmin final : public port::RelayConsole {
 public:
  // GET /v1/admin/customers[?state=<state>]. Errors as for every call, and
  // "relay admin: decode customers: <cause>" (an answer over 4 MiB does not
  // decode).
  Result<std::vector<port::RelayCustomer>> Customers(std::string_view state) override;
  // POST /v1/admin/customers/approve or .../disable with {"id": ...}.
  Status Decide(std::string_view customer_id, bool approve) override;
  // POST /v1/admin/customers/delete with {"id": ...}; a customer that is not
  // disabled is refused with an error wrapping
  // port::ErrRelayDeleteNeedsDisabled.
  Status Delete(std::string_view customer_id) override;

 private:
  friend Result<std::unique_ptr<RelayAdmin>> NewRelayAdmin(std::string url, std::string token, std::string ca_file);
  RelayAdmin() = default;
  Result<httpclient::Response> Do(httpclient::Request r) const;
  Status Post(std::string_view path, std::string_view customer_id) const;

  std::string url_;  // no trailing "/"
  std::string token_;  // the operator token; secret
  std::unique_ptr<httpclient::Client> http_;
};

// A console client for `url` (trailing "/" removed) with the operator token
// and an extra trusted CA file (may be empty). A URL that is not https is
// refused unless its host is a loopback address ("relay admin: url must use
// https"); otherwise the errors of RelayTransport.
Result<std::unique_ptr<RelayAdmin>> NewRelayAdmin(std::string url, std::string token, std::string ca_file);

}  // namespace kovrin::adapter::push
