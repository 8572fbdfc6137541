// The approver's phone's side of the client and phone API, the routes of the
// route table (api/common/routes.cpp) tagged Family::kPhone: registration
// (with the root-enrolment and review shortcuts), the phone's own record,
// push settings and request key, liveness, the pending approvals and their
// signed answers, the admin changes proposed and approved from the phone, the
// relay's key-possession challenge and the open-in-app page.
//
// One API serves the whole process and is shared by every request task. It
// holds no state of its own; its collaborators lock themselves.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/common/admin_notices.h"
#include "api/common/family_routes.h"
#include "base/time.h"
#include "logging/logging.h"
#include "port/admin_signers.h"
#include "port/approvals.h"
#include "port/devices.h"
#include "port/payload_signer.h"
#include "port/root_enrollment.h"
#include "port/root_guard.h"
#include "port/web_actions.h"
#include "port/web_sessions.h"

namespace kovrin::api::phone {

// Settings, filled by the gateway process from its configuration.
struct Config {
  Duration SignerEnrollTTL;  // how long a registration waits for approval
  // Liveness calls then name their signer by the signed header only.
  bool RequireSignedRequests = false;
  std::string ReviewToken;  // secret; a registration that carries it becomes super_admin
  std::string PublicURL;    // the open-in-app page's links; empty: no page
};

// The collaborators, each owned by the gateway process and outliving the API.
// What the configuration leaves out is the port's stand-in; the routes it
// would answer get the stand-in handlers named beside it.
struct Deps {
  port::SignerCRUD& signers;
  // The phone's changes of its own record: registration and the two token
  // roads, push settings, request key, last-seen touch.
  port::SignerChanges& signer_changes;
  // One id names one key, whichever kind of peer holds it.
  const port::DeviceGetter& devices;
  port::Approvals& engine;  // the requests an approver decides
  const port::FreezeState& freeze;
  // The pending approvals of the phone-proposed changes.
  port::WebSessions& sessions;
  // The catalogue of signed admin actions; port::NoWebActions, with
  // ActionsOff(), where there is none.
  port::WebActions& actions;
  // The root-enrolment token, and the guard every road to a first root takes.
  port::RootEnrollment& enroll;
  port::RootGuard& root_guard;
  // The gateway key, which answers the relay's challenge.
  const port::PayloadSigner& identity;
  // The notices of signers waiting for approval.
  api::common::AdminNotices& notices;
  const Clock& clock = base::SystemClock();
  logging::Logger logger = logging::Default();  // the process logger
};

class API final : public api::common::FamilyRoutes {
 public:
  API(Config cfg, Deps deps);
  // The handlers of the family's rows, by pattern (Routes mounts them).
  std::vector<Served> Handlers() override;

  // Stand-in handlers for a gateway without the collaborator named.
  // The channel console: 501 for the two channel proposals.
  std::vector<Served> NotifyConsoleOff() const;
  // The action catalogue (with port::NoWebActions, which refuses every
  // proposal the same way): 401 without an approved caller, then 501 "this
  // gateway was built without the signable-action surface" for the five
  // approvals.
  std::vector<Served> ActionsOff() const;
  // A key of its own: 503 "gateway key not initialized" for the relay's
  // challenge.
  std::vector<Served> GatewayKeyOff() const;

  // Registration, the own record, push settings, request key and liveness
  // (signers.cpp).
  Response SignerRegister(Request& req);
  Response SignerMe(Request& req);
  Response SignerPushToken(Request& req);
  Response SignerRequestKey(Request& req);
  Response Heartbeat(Request& req);
  Response ReadReceipt(Request& req);
  // The approver's pending list and signed answer (approvals.cpp).
  Response PendingApprovals(Request& req);
  Response ApprovalResponse(Request& req);
  // The relay challenge and the open-in-app page (challenge.cpp).
  Response RelayChallenge(Request& req);
  Response OpenInApp(Request& req);
  // Admin changes proposed, then approved with a signature (phone_actions.cpp).
  Response ProposeNetGrant(Request& req);
  Response ProposeNetRevoke(Request& req);
  Response ApproveNetGrant(Request& req);
  Response ProposeNotifyChannelSave(Request& req);
  Response ProposeNotifyChannelDelete(Request& req);
  Response ApproveNotifyChannelChange(Request& req);
  Response ProposeRelayEnroll(Request& req);
  Response ApproveRelayEnroll(Request& req);
  Response ProposeRelayLeave(Request& req);
  Response ApproveRelayLeave(Request& req);
  Response ProposeClientPolicySet(Request& req);
  Response ProposeClientPolicyRequire(Request& req);
  Response ProposeClientPolicyClear(Request& req);
  Response ApproveClientPolicyChange(Request& req);

  // The request's logger (the process logger without one) with "component".
  logging::Logger Clog(const Request& req, std::string_view component) const;
  // The approved signer named by "X-Device-Key-ID", or nullptr. Trusts the
  // header: proof of the key is the signature check's business.
  port::SignerPtr Actor(const Request& req) const;

  const Deps& deps() const { return deps_; }

 private:
  Config cfg_;
  Deps deps_;
};

}  // namespace kovrin::api::phone
