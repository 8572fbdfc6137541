// The server information a CA service is connected with, health, and how
// approval pushes leave this gateway.
#include <optional>
#include <string>

#include "adapter/httpapi/common.h"
#include "api/common/request.h"
#include "api/views/api.h"
#include "base/strings.h"
#include "base/url.h"
#include "core/access/signer_role.h"
#include "freeze/freeze.h"

namespace kovrin::api::views {
namespace {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;

bool IsSuperRole(const core::signer::SignerRecord& s) { return core::access::RoleOf(s).IsSuperAdminOrAbove(); }

}  // namespace

// The relay comes first: with any relay state set the answer is "relay", even if direct push is
// enabled too.
std::string API::PushRoute() const {
  if (!deps_.relay.State().empty()) return "relay";
  if (deps_.push.Enabled()) return "apns";
  return "off";
}

// Tells a super admin how a CA service connects: the WebSocket address, worked out from the
// request and the TLS settings, and the token, followed by the state of the CA link, the push
// relay and updates.
Response API::ServerInfo(Request& req) {
  auto caller = api::common::Actor(req, deps_.signers);
  if (!caller) return ErrorJSON(401, "authentication required");
  if (!IsSuperRole(*caller)) {
    return ErrorJSON(403, "only super_admin/root can read server info (contains shared secrets)");
  }
  // Done before the relay's state is read, both below and in PushRoute.
  deps_.relay.Refresh();
  // Both files must be set; a certificate without its key counts as plain.
  const bool manual_tls = !cfg_.TLSCertFile.empty() && !cfg_.TLSKeyFile.empty();
  std::string scheme;
  std::string host = req.host;
  // The autocert domain replaces the request's host only when the request itself did not arrive
  // over TLS.
  if (req.tls) {
    scheme = "wss";
  } else if (!cfg_.AutocertDomain.empty()) {
    scheme = "wss";
    host = cfg_.AutocertDomain;
  } else {
    scheme = manual_tls ? "wss" : "ws";
  }
  // Forwarded headers only shape the address shown to a super_admin.
  if (req.Header("X-Forwarded-Proto") == "https") scheme = "wss";
  if (const std::string& fh = req.Header("X-Forwarded-Host"); !fh.empty()) host = fh;

  JSONObject o;
  o.Set("gateway_ws_url", StrCat(scheme, "://", host, "/v1/ca/ws"));
  o.Set("ca_token", deps_.ca.Token());
  // Autocert takes precedence when certificate files are set as well.
  o.Set("tls_mode", std::string(!cfg_.AutocertDomain.empty() ? "autocert" : manual_tls ? "manual" : "plain"));
  o.Set("listen_addr", cfg_.ListenAddr);
  o.Set("ca_connected", deps_.ca.IsConnected());
  o.Set("ca_status", deps_.ca.CAStatus());
  // The relay fields appear under the same condition that makes push_route "relay".
  if (std::string state = deps_.relay.State(); !state.empty()) {
    o.Set("push_relay_state", state);
    if (std::string detail = deps_.relay.Detail(); !detail.empty()) o.Set("push_relay_detail", detail);
    o.Set("push_relay_customer_id", deps_.relay.CustomerID());
    o.Set("push_relay_can_leave", deps_.relay.CanLeave());
  }
  o.Set("push_route", PushRoute());
  o.Set("relay_operator", cfg_.RelayOperator);
  if (const std::optional<port::UpdateStatus> update = deps_.updates.Status()) o.Set("update", *update);
  Response res = adapter::httpapi::WriteJSON(200, o);
  // It carries the CA token: no cache may keep it.
  res.headers.Set("Cache-Control", "no-store");
  return res;
}

// Answers 200 in every freeze state, so a monitor has to read the status field: "ok" in the normal
// state, otherwise the state's name. A ledger or pending count that fails shows as 0 and does not
// fail the call.
Response API::Health(Request&) {
  const freeze::State state = deps_.freeze.State();
  int64_t ledger_count = 0;
  if (auto n = deps_.audit.Count()) ledger_count = *n;
  int64_t pending = 0;
  if (auto n = deps_.approvals.PendingCount()) pending = *n;
  JSONObject o;
  o.Set("status", state == freeze::State::kNormal ? std::string("ok") : std::string(freeze::String(state)));
  o.Set("ca_connected", deps_.ca.IsConnected());
  o.Set("ledger_count", ledger_count);
  o.Set("signer_count", static_cast<int64_t>(deps_.signers.List().size()));
  o.Set("device_count", static_cast<int64_t>(deps_.devices.List().size()));
  o.Set("rule_count", static_cast<int64_t>(deps_.rules.Rules().size()));
  o.Set("pending_certs", pending);
  if (!cfg_.Version.empty()) o.Set("version", cfg_.Version);
  // The URL is stripped of secrets because this handler answers without checking who is calling.
  if (!cfg_.SIEMURL.empty()) o.Set("siem_url", base::URLWithoutSecrets(cfg_.SIEMURL));
  return adapter::httpapi::WriteJSON(200, o);
}

}  // namespace kovrin::api::views
