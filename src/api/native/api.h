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
  std::string Version;
  std::string SIEMURL;
  std::string ListenAddr;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string AutocertDomain;
  std::string PublicURL;
};

// The collaborators, each owned by the gateway process and outliving the API.
// A collaborator the configuration leaves out is nullptr.
struct Deps {
  port::SignerCRUD* signers = nullptr;
  port::DeviceCRUD* devices = nullptr;
  port::ServerCRUD* servers = nullptr;
  port::Approvals* approvals = nullptr;
  port::RuleReader* rules = nullptr;
  port::RecordStore* records = nullptr;
  port::PushSender* push = nullptr;
  // The push route's standing with the relay; none: direct push only.
  port::RelayStatus* relay = nullptr;
  // Whether the relay operator console is configured.
  bool relay_operator = false;
  port::Notifier* notify = nullptr;
  port::RootEnrollment* enroll = nullptr;
  port::CALink* ca = nullptr;
  const port::PayloadSigner* identity = nullptr;
  FreezeState* freeze = nullptr;
  port::AuditLog* audit = nullptr;
  // The pending approvals of the phone-proposed changes.
  port::WebSessions* sessions = nullptr;
  port::UpdateChecker* updates = nullptr;
  port::NotifyConsole* notify_console = nullptr;
  port::ClientPolicyConsole* client_policy = nullptr;  // none: minimum versions off
  // The catalogue of signed admin actions; none: the phone-proposed changes
  // answer 501.
  port::WebActions* actions = nullptr;
  // The push relay's sealed notification archive; none without an audit key.
  port::ArchiveReader* archive = nullptr;
  // The relay operator console; none without [relay_admin].
  port::RelayConsole* relay_console = nullptr;
  // The revisions behind the change feed; none: the feed answers 503.
  port::ChangeTracker* changes = nullptr;
  // How long the change feed holds a request; zero: 20 s.
  Duration change_hold;
  // The bound on parked polls; none: the process's one gate.
  HoldGate* holds = nullptr;
  // The client tally the outer chain fills.
  api::common::ClientRegistry* clients = nullptr;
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

  // The CA link's identity-certificate check; set once right after
  // construction, before serving.
  void SetCertValidator(port::CertValidator* v) { cert_validator_ = v; }

  // Registers the rows of the families this class still serves (client,
  // phone, operator) on `router`, each family in table order, after checking
  // that the handlers answer each exactly once; notes them in `book`. The
  // first error is returned.
  [[nodiscard]] Status Routes(Router& router, api::common::RouteBook& book);

  // The handlers of those rows, by pattern.
  std::vector<api::common::Served> Handlers();

  // Certificate requests, polls and approval answers (cert.cpp).
  Response CertRequest(Request& req);
  Response CertPoll(Request& req);
  Response PendingApprovals(Request& req);
  Response ApprovalResponse(Request& req);
  Response GatewayIdentity(Request& req);
  // Rules, server groups and roles (rules.cpp).
  Response ListRules(Request& req);
  Response CreateRule(Request& req);
  Response UpdateRule(Request& req);
  Response DeleteRule(Request& req);
  Response ListServerGroups(Request& req);
  Response CreateServerGroup(Request& req);
  Response DeleteServerGroup(Request& req);
  Response AssignAdminToGroup(Request& req);
  Response Promote(Request& req);
  // Server inventory (servers.cpp).
  Response CreateServer(Request& req);
  Response ListServers(Request& req);
  Response GetServer(Request& req);
  Response UpdateServer(Request& req);
  Response DeleteServer(Request& req);
  Response MoveServer(Request& req);

  // The freeze switches and the diagnostic report store (operator.cpp).
  Response Freeze(Request& req);
  Response Unfreeze(Request& req);
  Response TestReport(Request& req);

  // Shared by the handlers.
  // The request's logger (the process logger without one) with "component".
  logging::Logger Clog(const Request& req, std::string_view component) const;
  // The approved signer named by "X-Device-Key-ID", or nullptr. Trusts the
  // header: proof of the key is the signature check's business.
  port::SignerPtr Actor(const Request& req) const;
  // The servers the access rules give the device; server ids a rule names
  // but the registry lacks are left out, each logged once per process as
  // "dangling_rule_skipped".
  std::vector<core::server::Server> ServersForDevice(std::string_view device_id) const;
  // The groups holding at least one of those servers, in registry order.
  std::vector<core::server::ServerGroup> GroupsForDevice(std::string_view device_id) const;
  // Stores the client name and version of "X-ZOR-Client" ("unreported" for
  // none) and the last-seen time on the device, in memory and, for what
  // changed, in its record. Write failures are not reported.
  void NoteDeviceClient(const Request& req, std::string_view device_id);

  // ---- Signers, identity certificates, request keys and enrolled devices ----
  Response SignerRegister(Request& req);
  Response SignerMe(Request& req);
  Response SignerPushToken(Request& req);
  Response ListSigners(Request& req);
  Response ApproveSigner(Request& req);
  Response RevokeSigner(Request& req);
  Response UpdateSigner(Request& req);
  Response SignerRoleGrant(Request& req);
  Response SignerRequestKey(Request& req);
  Response DeviceEnroll(Request& req);
  Response ListEnrolledDevices(Request& req);
  Response GetEnrolledDevice(Request& req);
  Response ApproveEnrolledDevice(Request& req);
  Response RevokeEnrolledDevice(Request& req);
  Response UpdateEnrolledDevice(Request& req);
  Response DeleteEnrolledDevice(Request& req);
  Response Heartbeat(Request& req);
  Response ReadReceipt(Request& req);
  // Announces a signer or device waiting for approval to the team channels
  // and, one task each, to the phones of approved admins with a push token.
  void NotifyAdminsPending(std::string_view topic, std::string_view id, std::string_view title,
                           std::string_view body);
  // The question to the CA services about an identity certificate, with its
  // id and, when there is a gateway key, signed. Error: "sign cert validate
  // request: ...".
  Result<protocol::IdentityCertValidateRequest> CertQuestion(std::string_view subject_id, ByteView cert,
                                                             ByteView public_key, std::string_view key_type,
                                                             std::string_view role) const;
  // Signs a question with the gateway key, when there is one (else leaves it
  // unsigned). Error: "sign cert validate request: ...".
  Status SignQuestion(protocol::IdentityCertValidateRequest& q) const;
  // Asks the CA services about an identity certificate of a signer or device.
  // Errors: "no CA cert validator wired", "sign cert validate request: ...",
  // and the CA link's own.
  Result<protocol::IdentityCertValidateResponse> AskCAForCert(std::string_view subject_id, ByteView cert,
                                                              ByteView public_key, std::string_view key_type,
                                                              std::string_view role);
  // The CA link's CA-ready hook: asks again about every parked and every
  // unverified identity certificate. One run at a time; a record changes
  // only while it still holds the certificate asked about.
  void RevalidatePendingIdentityCerts();

  // ---- Channels, archive, relay console, challenge, open-in-app ----
  Response NotifyChannels(Request& req);
  Response NotifyTest(Request& req);
  Response Archive(Request& req);
  Response RelayCustomers(Request& req);
  Response RelayDecide(Request& req);
  Response RelayChallenge(Request& req);
  Response OpenInApp(Request& req);
  // The channel routes' gate: the refusal (501 without a channel console,
  // 403 unless the caller is root), or nothing when the caller may go on.
  std::optional<Response> NotifyAllowed(const Request& req) const;
  // The relay console routes' gate: 403 unless root, 404 with its hint
  // without a console.
  std::optional<Response> RelayConsoleAllowed(const Request& req) const;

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

  port::CertValidator* cert_validator() const { return cert_validator_; }
  const Config& config() const { return cfg_; }
  const Deps& deps() const { return deps_; }
  const Clock& clock() const { return *clock_; }
  const logging::Logger& logger() const { return log_; }

 private:

  // The answer to a certificate request or poll, `msg` signed with the
  // gateway key (when there is one) and written as signed; a signing failure
  // answers 500 "could not sign the answer".
  Response SignedPollAnswer(int status, protocol::CertPollResponse msg) const;
  // Appends the ledger entry of an admin change by `actor`, signed by its id
  // and role only. False when the append failed: the change has been made and
  // stands without its entry, which is logged by port::AppendAndLog (naming
  // the change); the caller answers LedgerAppendFailed(), never a success.
  [[nodiscard]] bool RecordAdminChange(const Request& req, const core::signer::SignerRecord& actor,
                                       std::string_view action, std::string_view resource_type,
                                       std::string_view resource_id, std::string payload,
                                       std::string_view log_component = "rules");
  // Puts a signer's live role and group back after a failed store write; with
  // `role_saved` also the stored role, which the write before had changed.
  void RestoreRoleAndGroup(std::string_view signer_id, const std::string& role, const std::string& group,
                           bool role_saved);
  // Applies a role change to a signer's live record only while `actor` still
  // outranks the record being replaced (the rank test made again under the
  // registry's write lock, so a role changed since the caller's own check
  // counts). The record as it was lands in `before`. Answers 404 `not_found`
  // when the signer has gone, the rank refusal when it no longer ranks below.
  std::optional<Response> ChangeRoleWhileOutranked(const core::signer::SignerRecord& actor,
                                                   const std::string& signer_id, std::string_view not_found,
                                                   const std::function<void(core::signer::SignerRecord&)>& apply,
                                                   core::signer::SignerRecord& before);

  Config cfg_;
  Deps deps_;
  const Clock* clock_;
  logging::Logger log_;
  api::common::RouteGuards guards_;
  port::CertValidator* cert_validator_ = nullptr;
  std::mutex revalidate_mu_;  // one identity-certificate re-check at a time; held across its CA questions
};

// Builds the API; checks nothing and cannot fail.
std::unique_ptr<API> New(Config cfg, Deps deps);

}  // namespace kovrin::api::native
