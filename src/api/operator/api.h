// The admins' and operators' side of the client and phone API, the routes of
// the route table (api/common/routes.cpp) tagged Family::kOperator: signers
// and enrolled devices (listing, approval, revocation, renaming, identity
// certificates), the server inventory, access rules and server groups, admin
// roles, the freeze switches, diagnostic reports, the team channels, the
// relay archive and the relay operator console. Every change goes to the
// registry or live list, then to the record store, then into the ledger.
//
// One API serves the whole process and is shared by every request task. It
// holds no state of its own but the memory of dangling server ids and the
// lock of the identity-certificate re-check; its collaborators lock
// themselves.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/httpapi/message.h"
#include "adapter/httpapi/router.h"
#include "api/common/guards.h"
#include "api/common/routes.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "core/server/server.h"
#include "core/signer/signer.h"
#include "logging/logging.h"
#include "port/approvals.h"
#include "port/archive_reader.h"
#include "port/audit_log.h"
#include "port/cert_validator.h"
#include "port/devices.h"
#include "port/freeze_state.h"
#include "port/notify_console.h"
#include "port/payload_signer.h"
#include "port/record_store.h"
#include "port/relay_console.h"
#include "port/servers.h"
#include "port/signers.h"
#include "protocol/messages.h"

namespace kovrin::api::operators {

using adapter::httpapi::Request;
using adapter::httpapi::Response;
using adapter::httpapi::Router;
using api::common::Served;

// Settings, filled by the gateway process from its configuration.
struct Config {
  Duration SignerEnrollTTL;  // how long a pending signer may be approved
};

// The collaborators, each owned by the gateway process and outliving the API.
// What the configuration leaves out is the port's stand-in; the routes it
// would answer get the stand-in handlers named beside it.
struct Deps {
  port::SignerCRUD& signers;
  port::DeviceCRUD& devices;
  port::ServerCRUD& servers;
  // The live rule list, which the rule routes change and the server routes
  // check.
  port::Approvals& engine;
  // The rules a device's view of servers and groups follows.
  const port::RuleReader& rules;
  port::RecordStore& records;
  port::AuditLog& audit;
  port::FreezeState& freeze;
  port::NotifyConsole& notify_console;  // NoNotifyConsole: NotifyConsoleOff()
  port::ArchiveReader& archive;  // NoArchiveReader: ArchiveOff()
  port::RelayConsole& relay_console;  // NoRelayConsole: RelayConsoleOff()
  // The CA link's identity-certificate check.
  port::CertValidator& cert_validator;
  // The gateway key, which signs the questions to the CA.
  const port::PayloadSigner& identity;
  const Clock& clock = base::SystemClock();
  logging::Logger logger = logging::Default();  // the process logger
};

class API {
 public:
  API(Config cfg, Deps deps);
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Registers the family's rows of the route table on `router`, in table
  // order and behind their guards, after checking that the handlers (with
  // `stand_ins` in the place of those they name) answer each exactly once;
  // notes the family in `book`. The first error is returned.
  [[nodiscard]] Status Routes(Router& router, api::common::RouteBook& book, std::vector<Served> stand_ins = {});
  // The handlers of the family's rows, by pattern.
  std::vector<Served> Handlers();

  // Stand-in handlers for a gateway without the collaborator named.
  // The channel console: 501 for the channel list and the channel test.
  std::vector<Served> NotifyConsoleOff() const;
  // The relay archive: 403 unless root, then 404 with the hint that turns it on.
  std::vector<Served> ArchiveOff() const;
  // The relay operator console: 403 unless root, then 404 with its hint.
  std::vector<Served> RelayConsoleOff() const;

  // Signers (signers.cpp) and their identity certificates (identity.cpp).
  Response ListSigners(Request& req);
  Response ApproveSigner(Request& req);
  Response RevokeSigner(Request& req);
  Response UpdateSigner(Request& req);
  Response SignerRoleGrant(Request& req);
  // Enrolled devices (devices.cpp).
  Response ListEnrolledDevices(Request& req);
  Response GetEnrolledDevice(Request& req);
  Response ApproveEnrolledDevice(Request& req);
  Response RevokeEnrolledDevice(Request& req);
  Response UpdateEnrolledDevice(Request& req);
  Response DeleteEnrolledDevice(Request& req);
  // Server inventory (servers.cpp).
  Response CreateServer(Request& req);
  Response ListServers(Request& req);
  Response GetServer(Request& req);
  Response UpdateServer(Request& req);
  Response DeleteServer(Request& req);
  Response MoveServer(Request& req);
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
  // The freeze switches and the diagnostic report store (freeze.cpp).
  Response Freeze(Request& req);
  Response Unfreeze(Request& req);
  Response TestReport(Request& req);
  // Channels, the relay archive and the relay operator console (links.cpp).
  Response NotifyChannels(Request& req);
  Response NotifyTest(Request& req);
  Response Archive(Request& req);
  Response RelayCustomers(Request& req);
  Response RelayDecide(Request& req);

  // The servers the access rules give the device; server ids a rule names
  // but the registry lacks are left out, each logged once per process as
  // "dangling_rule_skipped".
  std::vector<core::server::Server> ServersForDevice(std::string_view device_id) const;
  // The groups holding at least one of those servers, in registry order.
  std::vector<core::server::ServerGroup> GroupsForDevice(std::string_view device_id) const;

  // The question to the CA services about an identity certificate, with its
  // id, signed with the gateway key. Error: "sign cert validate request: ...".
  Result<protocol::IdentityCertValidateRequest> CertQuestion(std::string_view subject_id, ByteView cert,
                                                             ByteView public_key, std::string_view key_type,
                                                             std::string_view role) const;
  // Signs a question with the gateway key. Error: "sign cert validate
  // request: ...".
  Status SignQuestion(protocol::IdentityCertValidateRequest& q) const;
  // Asks the CA services about an identity certificate of a signer or device.
  // Errors: "sign cert validate request: ...", and the CA link's own.
  Result<protocol::IdentityCertValidateResponse> AskCAForCert(std::string_view subject_id, ByteView cert,
                                                              ByteView public_key, std::string_view key_type,
                                                              std::string_view role);
  // The CA link's CA-ready hook: asks again about every parked and every
  // unverified identity certificate. One run at a time; a record changes
  // only while it still holds the certificate asked about.
  void RevalidatePendingIdentityCerts();

 private:
  // The approved signer named by "X-Device-Key-ID", or nullptr.
  port::SignerPtr Actor(const Request& req) const;
  // The request's logger with "component".
  logging::Logger Clog(const Request& req, std::string_view component) const;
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
  // The gates of the archive and the relay console routes: 403 unless root.
  std::optional<Response> ArchiveAllowed(const Request& req) const;
  std::optional<Response> RelayConsoleAllowed(const Request& req) const;

  Config cfg_;
  Deps deps_;
  api::common::RouteGuards guards_;
  std::mutex revalidate_mu_;  // one identity-certificate re-check at a time; held across its CA questions
};

}  // namespace kovrin::api::operators
