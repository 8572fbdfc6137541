// The client and phone API: every "/v1/" route but the browser console's and
// the CA link's, the per-route guards (freeze gate with the last-seen touch,
// signer check, group scope), and the three middlewares the process puts in
// front of its whole router: the request-signature check, the client tally
// and the minimum-version gate.
//
// One API serves the whole process and is shared by every request task. It
// holds no state of its own but the client tally and the process-wide memory
// of dangling server ids; its collaborators lock themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/httpapi/hold_gate.h"
#include "adapter/httpapi/message.h"
#include "api/common/admin_notices.h"
#include "api/common/clients.h"
#include "api/common/guards.h"
#include "adapter/httpapi/router.h"
#include "api/common/routes.h"
#include "api/native/transport.h"
#include "base/error.h"
#include "base/time.h"
#include "core/server/server.h"
#include "freeze/freeze.h"
#include "logging/logging.h"
#include "port/approvals.h"
#include "port/audit_log.h"
#include "port/ca_link.h"
#include "port/cert_validator.h"
#include "port/change_tracker.h"
#include "port/client_policy.h"
#include "port/devices.h"
#include "port/freeze_state.h"
#include "port/nonce_guard.h"
#include "port/notifier.h"
#include "port/notify_console.h"
#include "port/payload_signer.h"
#include "port/push_sender.h"
#include "port/relay_status.h"
#include "port/record_store.h"
#include "port/relay_console.h"
#include "port/root_enrollment.h"
#include "port/root_guard.h"
#include "port/servers.h"
#include "port/signers.h"
#include "port/update_checker.h"
#include "port/web_actions.h"
#include "port/web_sessions.h"
#include "protocol/messages.h"

namespace kovrin::base {
class TaskGroup;
}
namespace kovrin::port {
class ArchiveReader;
}

namespace kovrin::api::native {

using port::FreezeState;

// Settings, filled by the gateway process from its configuration.
struct Config {
  Duration SignerEnrollTTL;
  bool RequireSignedRequests = false;
  std::string ReviewToken;  // secret
  std::string PublicURL;
};

// The collaborators, each owned by the gateway process and outliving the API.
// A collaborator the configuration leaves out is nullptr.
struct Deps {
  port::SignerCRUD* signers = nullptr;
  port::DeviceCRUD* devices = nullptr;
  port::ServerCRUD* servers = nullptr;
  port::Approvals* approvals = nullptr;
  port::RecordStore* records = nullptr;
  port::RootEnrollment* enroll = nullptr;
  const port::PayloadSigner* identity = nullptr;
  FreezeState* freeze = nullptr;
  port::AuditLog* audit = nullptr;
  // The pending approvals of the phone-proposed changes.
  port::WebSessions* sessions = nullptr;
  port::NotifyConsole* notify_console = nullptr;
  // The catalogue of signed admin actions; none: the phone-proposed changes
  // answer 501.
  port::WebActions* actions = nullptr;
  // The notices of signers and devices waiting for approval.
  api::common::AdminNotices* notices = nullptr;
  const Clock* clock = nullptr;  // none: the system clock
  // Every road to a first root takes it; none: this API's registrations are
  // the only road (tests).
  port::RootGuard* root_guard = nullptr;
  // The process logger, for what belongs to no request; none: the default.
  std::optional<logging::Logger> logger;
};

using api::common::Guard;
using api::common::kFreeze;
using api::common::kNeverBlocks;
using api::common::kScope;
using api::common::kSigner;
using api::common::Route;

class API;

class API {
 public:
  API(Config cfg, Deps deps);
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Registers the rows of the family this class still serves (phone) on
  // `router`, in table order, after checking that the handlers answer each
  // exactly once; notes it in `book`. The first error is returned.
  [[nodiscard]] Status Routes(Router& router, api::common::RouteBook& book);

  // The handlers of those rows, by pattern.
  std::vector<api::common::Served> Handlers();

  // The approver's pending list and signed answer (approvals.cpp).
  Response PendingApprovals(Request& req);
  Response ApprovalResponse(Request& req);

  // Shared by the handlers.
  // The request's logger (the process logger without one) with "component".
  logging::Logger Clog(const Request& req, std::string_view component) const;
  // The approved signer named by "X-Device-Key-ID", or nullptr. Trusts the
  // header: proof of the key is the signature check's business.
  port::SignerPtr Actor(const Request& req) const;
  // ---- Signers' registrations, request keys and liveness ----
  Response SignerRegister(Request& req);
  Response SignerMe(Request& req);
  Response SignerPushToken(Request& req);
  Response SignerRequestKey(Request& req);
  Response Heartbeat(Request& req);
  Response ReadReceipt(Request& req);
  // Announces a signer or device waiting for approval to the team channels
  // and, one task each, to the phones of approved admins with a push token.
  void NotifyAdminsPending(std::string_view topic, std::string_view id, std::string_view title,
                           std::string_view body);

  // ---- The relay challenge and open-in-app ----
  Response RelayChallenge(Request& req);
  Response OpenInApp(Request& req);
  // The channel proposals' gate: the refusal (501 without a channel console,
  // 403 unless the caller is root), or nothing when the caller may go on.
  std::optional<Response> NotifyAllowed(const Request& req) const;

  // ---- Phone-proposed changes: propose, then approve with a signature ----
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

  // The guards.
  const api::common::RouteGuards& guards() const { return guards_; }

  const Config& config() const { return cfg_; }
  const Deps& deps() const { return deps_; }
  const Clock& clock() const { return *clock_; }
  const logging::Logger& logger() const { return log_; }

 private:
  Config cfg_;
  Deps deps_;
  const Clock* clock_;
  logging::Logger log_;
  api::common::RouteGuards guards_;
};

// Builds the API; checks nothing and cannot fail.
std::unique_ptr<API> New(Config cfg, Deps deps);

}  // namespace kovrin::api::native
