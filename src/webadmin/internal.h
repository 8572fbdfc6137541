// What the action files share: refusals, role reading, labels, the actor
// of a change and result values. Not for use outside this module.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/access/role.h"
#include "core/access/signer_role.h"
#include "json/writer.h"
#include "webadmin/webadmin.h"

namespace kovrin::webadmin::internal {

using base::ErrorKind;

// An action's refusal of `kind`; the APIs answer it by its kind.
inline Error Fail(ErrorKind kind, std::string message) { return Error::Of(kind, std::move(message)); }

using core::access::RoleOf;

// The signer's Name, else the first 12 bytes of its id.
std::string SignerLabel(const core::signer::SignerRecord& s);
// The device's Name, else its Hostname, else the first 12 bytes of its id.
std::string DeviceLabel(const core::device::EnrolledDevice& d);

// The signer of an action as the admin changes take it: `signer` (the
// proposer at Build, the approver at Exec) with the signatures its entries
// carry.
inline port::AdminActor ActorOf(const Deps& deps, const core::signer::SignerRecord& signer,
                                const Signatures& signatures = {}) {
  return port::AdminActor{
      .Signer = signer, .Signatures = signatures, .Surface = port::AdminSurface::kAction, .Log = deps.Log};
}

// A record as a result value (its JSON form, read back).
template <class T>
json::Value ValueOf(const T& record) {
  auto v = json::Parse(json::Encode(record));
  KOVRIN_CHECK(v.ok());
  return std::move(*v);
}

// The table's groups, added in this order.
void AddSignerActions(ActionTable& t);      // promote, revoke_signer
void AddSystemActions(ActionTable& t);      // freeze ... create_rule
void AddNetworkActions(ActionTable& t);     // allow_ip, revoke_ip
void AddClientPolicyActions(ActionTable& t);
void AddNotifyActions(ActionTable& t);
void AddRelayEnrollAction(ActionTable& t);
void AddRelayLeaveAction(ActionTable& t);

}  // namespace kovrin::webadmin::internal
