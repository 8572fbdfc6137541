#include "webadmin/webadmin.h"

#include "base/bytes.h"
#include "core/access/signer_role.h"
#include "base/strings.h"
#include "webadmin/internal.h"
#include "webadmin/params.h"

namespace kovrin::webadmin {
namespace internal {

std::string SignerLabel(const core::signer::SignerRecord& s) {
  if (!s.Name.empty()) return s.Name;
  return s.SignerID.substr(0, 12);
}

std::string DeviceLabel(const core::device::EnrolledDevice& d) {
  if (!d.Name.empty()) return d.Name;
  if (!d.Hostname.empty()) return d.Hostname;
  return d.DeviceID.substr(0, 12);
}

}  // namespace internal

const ActionTable& Catalogue() {
  static const ActionTable table = [] {
    ActionTable t;
    internal::AddSignerActions(t);
    internal::AddSystemActions(t);
    internal::AddNetworkActions(t);
    internal::AddClientPolicyActions(t);
    internal::AddNotifyActions(t);
    internal::AddRelayEnrollAction(t);
    internal::AddRelayLeaveAction(t);
    return t;
  }();
  return table;
}

Service::Service(Deps deps, const ActionTable& actions) : deps_(std::move(deps)), actions_(actions) {
  KOVRIN_CHECK(deps_.Signers != nullptr && deps_.Servers != nullptr);
  KOVRIN_CHECK(deps_.SignerChanges != nullptr && deps_.DeviceChanges != nullptr);
  KOVRIN_CHECK(deps_.Inventory != nullptr && deps_.System != nullptr);
}

Result<Descriptor> Service::Describe(std::string_view action, const core::signer::SignerRecord& proposer,
                                     const ActionParams& params) {
  auto it = actions_.find(action);
  if (it == actions_.end()) return internal::Fail(base::ErrorKind::kInvalid, StrCat("unknown action: ", action));
  if (auto st = CheckParams(params); !st) return st.error();
  return it->second.Build(deps_, proposer, params);
}

Result<ActionResult> Service::Execute(std::string_view action, const core::signer::SignerRecord& approver,
                                      const PendingAction& pending, const Signatures& signatures) {
  auto it = actions_.find(action);
  if (it == actions_.end()) return internal::Fail(base::ErrorKind::kInvalid, StrCat("unknown action: ", action));
  if (auto st = CheckParams(pending.Params); !st) return st.error();
  return it->second.Exec(deps_, approver, pending, signatures);
}

}  // namespace kovrin::webadmin
