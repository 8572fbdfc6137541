/*
 * Maps each method and path of the native API to a member function and wraps that function in the
 * guards its table row asks for. Routes walks the table once at set-up and registers the wrapped
 * handlers; from then on a request passes the freeze gate, the signer check and the scope rewrite,
 * in that order and as far as its row has them, before it reaches the endpoint. The handlers hold
 * a plain pointer to the API object, which must therefore outlive the router. The remaining
 * helpers find the caller, a request's logger, and the servers and groups that the rules open to a
 * device.
 */
#include "adapter/httpapi/native/api.h"

#include <unordered_set>
#include <utility>

#include "adapter/httpapi/common.h"
#include "adapter/httpapi/native/onboard.h"
#include "base/strings.h"
#include "core/access/role.h"
#include "core/access/rule.h"

namespace kovrin::adapter::httpapi::native {
namespace {

// Looked up in the signer registry by both the freeze gate and the scope guard.
constexpr std::string_view kKeyIDHeader = "X-Device-Key-ID";

// Server ids that rules name but the registry lacks, each logged once for the
// life of the process.
class DanglingServers {
 public:
  // True the first time `id` is seen.
  bool Insert(std::string_view id) {
    std::lock_guard lock(mu_);
    // emplace reports whether the id was new, so checking and remembering are one step and two
    // threads cannot both get true for the same id.
    return ids_.emplace(id).second;
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> ids_;  // guarded by mu_; never emptied
};

// Never deleted on purpose, so a thread still running while the process exits cannot meet a
// destroyed object.
DanglingServers& Dangling() {
  static DanglingServers* d = new DanglingServers();  // lives as long as the process
  return *d;
}

// The guard without a memory: nothing tells a replay from a first use.
class NoNonceGuard final : public NonceGuard {
 public:
  // The answer is false for every nonce and never an error, so without a real guard no nonce is
  // accepted.
  Result<bool> Use(std::string_view, std::string_view, int64_t, Duration) override { return false; }
  // It touches nothing but its return value, so a request that needs it may stay on an I/O thread.
  bool MayBlock() const override { return false; }
};

NonceGuard& RefuseAllNonces() {
  static NoNonceGuard* g = new NoNonceGuard();  // stateless; lives as long as the process
  return *g;
}

}  // namespace

// Each row holds a pattern, its flags and its endpoint; 0 means that no guard is put around the
// endpoint. Unfreezing is the one freeze-related row without kFreeze: behind that gate, a frozen
// system would refuse the very request that thaws it. kNeverBlocks is no guard but picks the
// thread, and it promises that the endpoint and every guard on its row return without waiting.
// Some endpoints serve two patterns, such as the signer and device forms of register.
const std::vector<Route>& API::RouteTable() {
  // Built on the first call, which the language makes thread-safe, and unchanged afterwards, so
  // the returned reference stays good.
  static const std::vector<Route> table = {
      {"GET /v1/analytics/summary", kFreeze, &API::AnalyticsSummary},
      {"GET /v1/analytics/approval-timeline", kFreeze, &API::AnalyticsApprovalTimeline},
      {"GET /v1/analytics/risk-alerts", kFreeze, &API::AnalyticsRiskAlerts},
      {"GET /v1/analytics/top-access", kFreeze, &API::AnalyticsTopAccess},
      {"POST /v1/net/grants", kFreeze | kSigner, &API::ProposeNetGrant},
      {"POST /v1/net/grants/revoke", kFreeze | kSigner, &API::ProposeNetRevoke},
      {"POST /v1/net/grants/approve", kFreeze | kSigner, &API::ApproveNetGrant},
      {"GET /v1/notify/channels", kFreeze | kSigner, &API::NotifyChannels},
      {"POST /v1/notify/test", kFreeze | kSigner, &API::NotifyTest},
      {"POST /v1/notify/channels", kFreeze | kSigner, &API::ProposeNotifyChannelSave},
      {"POST /v1/notify/channels/remove", kFreeze | kSigner, &API::ProposeNotifyChannelDelete},
      {"POST /v1/notify/channels/approve", kFreeze | kSigner, &API::ApproveNotifyChannelChange},
      {"POST /v1/relay/enroll", kFreeze | kSigner, &API::ProposeRelayEnroll},
      {"POST /v1/relay/enroll/approve", kFreeze | kSigner, &API::ApproveRelayEnroll},
      {"POST /v1/relay/leave", kFreeze | kSigner, &API::ProposeRelayLeave},
      {"POST /v1/relay/leave/approve", kFreeze | kSigner, &API::ApproveRelayLeave},
      {"GET /v1/client-policy", kFreeze | kSigner, &API::ClientPolicyOverview},
      {"POST /v1/client-policy", kFreeze | kSigner, &API::ProposeClientPolicySet},
      {"POST /v1/client-policy/require", kFreeze | kSigner, &API::ProposeClientPolicyRequire},
      {"POST /v1/client-policy/clear", kFreeze | kSigner, &API::ProposeClientPolicyClear},
      {"POST /v1/client-policy/approve", kFreeze | kSigner, &API::ApproveClientPolicyChange},
      {"POST /v1/servers", kFreeze | kSigner, &API::CreateServer},
      {"GET /v1/servers", kFreeze, &API::ListServers},
      {"GET /v1/servers/{serverID}", kFreeze, &API::GetServer},
      {"PUT /v1/servers/{serverID}", kFreeze | kSigner, &API::UpdateServer},
      {"DELETE /v1/servers/{serverID}", kFreeze | kSigner, &API::DeleteServer},
      {"POST /v1/servers/{serverID}/move", kFreeze | kSigner, &API::MoveServer},
      {"POST /v1/signers/register", 0, &API::SignerRegister},
      {"GET /v1/signers/me", 0, &API::SignerMe},
      {"GET /v1/changes", kNeverBlocks, &API::Changes},
      {"POST /v1/signers/push_token", 0, &API::SignerPushToken},
      {"POST /v1/signers/request_key", 0, &API::SignerRequestKey},
      {"POST /v1/signers/{signerID}/role_grant", kFreeze, &API::SignerRoleGrant},
      {"GET /v1/signers", kFreeze, &API::ListSigners},
      {"POST /v1/signers/{signerID}/approve", kFreeze, &API::ApproveSigner},
      {"POST /v1/signers/{signerID}/revoke", kFreeze, &API::RevokeSigner},
      {"PUT /v1/signers/{signerID}", kFreeze, &API::UpdateSigner},
      {"POST /v1/devices/register", 0, &API::SignerRegister},
      {"GET /v1/devices/me", 0, &API::SignerMe},
      {"POST /v1/devices/enroll", kFreeze, &API::DeviceEnroll},
      {"GET /v1/devices", kFreeze, &API::ListEnrolledDevices},
      {"GET /v1/devices/{deviceID}", kFreeze, &API::GetEnrolledDevice},
      {"POST /v1/devices/{deviceID}/approve", kFreeze, &API::ApproveEnrolledDevice},
      {"POST /v1/devices/{deviceID}/revoke", kFreeze, &API::RevokeEnrolledDevice},
      {"PUT /v1/devices/{deviceID}", kFreeze | kSigner, &API::UpdateEnrolledDevice},
      {"DELETE /v1/devices/{deviceID}", kFreeze, &API::DeleteEnrolledDevice},
      {"POST /v1/heartbeat", 0, &API::Heartbeat},
      {"POST /v1/read-receipt", 0, &API::ReadReceipt},
      {"POST /v1/cert/request", kFreeze, &API::CertRequest},
      {"GET /v1/cert/poll/{requestID}", kFreeze, &API::CertPoll},
      {"GET /v1/approvals/pending", 0, &API::PendingApprovals},
      {"POST /v1/approval/respond", kFreeze, &API::ApprovalResponse},
      {"GET /v1/rules", kFreeze | kScope, &API::ListRules},
      {"POST /v1/rules", kFreeze | kSigner | kScope, &API::CreateRule},
      {"PUT /v1/rules/{ruleID}", kFreeze | kSigner | kScope, &API::UpdateRule},
      {"DELETE /v1/rules/{ruleID}", kFreeze | kSigner | kScope, &API::DeleteRule},
      {"GET /v1/admin/servergroups", kFreeze, &API::ListServerGroups},
      {"POST /v1/admin/servergroups", kFreeze | kSigner, &API::CreateServerGroup},
      {"DELETE /v1/admin/servergroups/{groupID}", kFreeze | kSigner, &API::DeleteServerGroup},
      {"POST /v1/admin/servergroups/{groupID}/admins", kFreeze | kSigner, &API::AssignAdminToGroup},
      {"POST /v1/admin/promote", kFreeze, &API::Promote},
      {"POST /v1/admin/freeze", kFreeze | kSigner, &API::Freeze},
      {"POST /v1/admin/unfreeze", kSigner, &API::Unfreeze},
      {"GET /v1/admin/server-info", kFreeze, &API::ServerInfo},
      {"GET /v1/admin/audit", kFreeze | kSigner, &API::Archive},
      {"GET /v1/admin/relay/customers", kFreeze | kSigner, &API::RelayCustomers},
      {"POST /v1/admin/relay/customers/{decision}", kFreeze | kSigner, &API::RelayDecide},
      {"GET /v1/admin/logs", kFreeze, &API::AdminLogs},
      {"GET /v1/admin/approval-logs", kFreeze, &API::ApprovalLogs},
      {"POST /v1/diagnostics/test-report", kFreeze, &API::TestReport},
      {"GET /v1/ledger/validate", kFreeze, &API::ValidateLedger},
      {"GET /v1/health", 0, &API::Health},
      {"GET /v1/gateway/identity", 0, &API::GatewayIdentity},
      {"GET /v1/relay/challenge", 0, &API::RelayChallenge},
      {"GET /v1/open/{event}", kNeverBlocks, &API::OpenInApp},
      {"GET /v1/open/{event}/{id}", kNeverBlocks, &API::OpenInApp},
      {"GET /v1/admin/clients", kFreeze, &API::AdminClients},
  };
  return table;
}

// The fallbacks read the member deps_, because the parameter has been moved from by then. A
// missing clock or logger gets the process-wide default, but a missing nonce guard gets the one
// that turns every nonce down: without a memory of used nonces, refusing is the only answer that
// cannot let a replay through.
API::API(Config cfg, Deps deps)
    : cfg_(std::move(cfg)),
      deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? deps_.clock : &base::SystemClock()),
      log_(deps_.logger ? *deps_.logger : logging::Default()),
      nonces_(deps_.nonces != nullptr ? deps_.nonces : &RefuseAllNonces()),
      admin_pushes_(onboard::NewAdminPushGroup()),
      ledger_check_(std::make_unique<LedgerCheck>()) {
  // Filled in once here, so the rest of the class can rely on a non-empty URL.
  if (cfg_.DownloadURL.empty()) cfg_.DownloadURL = std::string(kDefaultDownloadURL);
}

std::unique_ptr<API> New(Config cfg, Deps deps) { return std::make_unique<API>(std::move(cfg), std::move(deps)); }

// Stops at the first pattern the router refuses and returns its error; the routes before it stay
// registered, so a failed call leaves the router half filled.
Status API::Routes(Router& router) {
  for (const Route& r : RouteTable()) {
    // The flags are bits of one number, so this works whatever other guards the row has.
    const Blocking blocking = (r.guards & kNeverBlocks) != 0 ? Blocking::kNever : Blocking::kMay;
    if (auto st = router.Handle(r.pattern, Guarded(r), blocking); !st) return st;
  }
  return Ok();
}

// Each wrapper runs before the handler it is given, so the last one added acts first. With
// kFreeze, kSigner and kScope all set, a request without a signer gets 503 while the system is
// frozen and 401 otherwise, and the scope rewrite sees only requests that passed both.
Handler API::Guarded(const Route& route) {
  // Copied out of the row, so the handler does not depend on the lifetime of route.
  const Endpoint endpoint = route.handler;
  Handler h = [this, endpoint](Request& req) { return (this->*endpoint)(req); };
  // Built inside out, so the freeze gate ends up outermost.
  if (route.guards & kScope) h = ScopeMiddleware(std::move(h));
  if (route.guards & kSigner) h = RequireSigner(std::move(h));
  if (route.guards & kFreeze) h = WithMiddleware(std::move(h));
  return h;
}


// Answers 503 in every state but kNormal, for reads as well as writes, and the body names the
// state so that clients can tell this from other outages. Without a freeze source the system
// counts as normal. A refused request does not update the signer's last-seen time.
Handler API::WithMiddleware(Handler next) {
  return [this, next = std::move(next)](Request& req) {
    // One reading, before any authentication.
    const freeze::State state = deps_.freeze != nullptr ? deps_.freeze->State() : freeze::State::kNormal;
    // The state is kept in a local, so the one that causes the refusal is also the one reported,
    // even if it changes meanwhile.
    if (state != freeze::State::kNormal) {
      JSONObject o;
      o.Set("error", std::string("system is frozen"));
      o.Set("code", std::string("system_frozen"));
      o.Set("state", std::string(freeze::String(state)));
      return httpapi::WriteJSON(503, o);
    }
    const std::string& id = req.Header(kKeyIDHeader);
    // Last seen in memory only, for any signer the header names.
    if (!id.empty() && deps_.signers != nullptr && deps_.signers->Get(id)) deps_.signers->UpdateLastSeen(id);
    return next(req);
  };
}

// Asks only whether the request has a known actor, not which role it has. With no signer registry
// Actor finds nobody, so every route behind this guard answers 401.
Handler API::RequireSigner(Handler next) {
  return [this, next = std::move(next)](Request& req) {
    if (!Actor(req)) return ErrorJSON(401, "authentication required");
    return next(req);
  };
}

// Works by rewriting a request header, so it must run before the endpoint reads it. Only a signer
// with the role "admin" and a non-empty server group is affected; an admin without a group is not
// narrowed.
Handler API::ScopeMiddleware(Handler next) {
  return [this, next = std::move(next)](Request& req) {
    // A reference into req.headers: the Set below erases and appends fields, so id must not be
    // used after it.
    const std::string& id = req.Header(kKeyIDHeader);
    if (!id.empty() && deps_.signers != nullptr) {
      if (auto s = deps_.signers->Get(id); s && s->Role == "admin" && !s->ServerGroup.empty()) {
        // Whatever the caller sent is replaced: a scoped admin sees its own group only.
        req.headers.Set("X-Scope-Group", s->ServerGroup);
      }
    }
    return next(req);
  };
}

// Prefers the request's logger, which carries its trace id, and falls back to the API's own when
// no logging middleware set one.
logging::Logger API::Clog(const Request& req, std::string_view component) const {
  const logging::Logger base = req.ctx.has_logger() ? *req.ctx.logger() : log_;
  return base.With({{"component", std::string(component)}});
}

// Null means no actor, either because there is no registry or because the request's header leads
// to no signer; callers must check before using it.
port::SignerPtr API::Actor(const Request& req) const {
  if (deps_.signers == nullptr) return nullptr;
  return ActorFromHeader(req, *deps_.signers);
}

// Evaluates the current rules on each call, so a changed rule counts from the next request on.
// Without rules or a server registry the device reaches nothing.
std::vector<core::server::Server> API::ServersForDevice(std::string_view device_id) const {
  if (deps_.rules == nullptr || deps_.servers == nullptr) return {};
  const port::ServerCRUD& servers = *deps_.servers;
  // Holds a reference to the registry and is used only within this call. It hands out copies, so
  // the result does not depend on registry entries that change later.
  core::access::ServerLookup lookup = [&servers](std::string_view id) -> std::optional<core::server::Server> {
    auto s = servers.GetServer(id);
    if (!s) return std::nullopt;
    return *s;
  };
  auto found = core::access::ServersForDevice(device_id, deps_.rules->Rules(), lookup);
  for (const std::string& id : found.MissingServerIDs) {
    // The memory is shared by the whole process: if two devices reach the same missing server,
    // only the first is named in the log. This keeps a stale rule from writing a line on every
    // request.
    if (!Dangling().Insert(id)) continue;
    log_.Warn("dangling_rule_skipped", {{"component", "rules"},
                                        {"server_id", id},
                                        {"device_id", std::string(device_id)},
                                        {"note", "rule references a server not in the registry"}});
  }
  // Found.Servers is a member of a local, which the language does not move by itself on return;
  // without the move the whole list would be copied.
  return std::move(found.Servers);
}

// Derived from the servers, not from the rules directly: a group appears only if the device
// reaches at least one server in it.
std::vector<core::server::ServerGroup> API::GroupsForDevice(std::string_view device_id) const {
  if (deps_.servers == nullptr) return {};
  // A set, so three servers of which two share a group and one has none lead to a single group in
  // the result.
  std::unordered_set<std::string> wanted;
  for (const auto& s : ServersForDevice(device_id)) {
    if (!s.GroupID.empty()) wanted.insert(s.GroupID);
  }
  std::vector<core::server::ServerGroup> out;
  for (const auto& g : deps_.servers->ListGroups()) {
    // The output keeps the order of ListGroups. Null entries are passed over, and a server whose
    // group no longer exists adds nothing.
    if (g && wanted.count(g->ID) != 0) out.push_back(*g);
  }
  return out;
}

}  // namespace kovrin::adapter::httpapi::native
