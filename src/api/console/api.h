// The browser console API under "/v1/web/": phone-approved logins, sessions
// bound to the browser's P-256 key by a proof on every request, CORS for the
// allowed console origins, the signed admin actions, the read views, the
// channel test and the change long-poll.
//
// The console has no passwords: the browser starts a login and shows a deep
// link, the admin's phone (an approved signer with an admin role) signs a
// grant, and the browser collects a bearer token of fixed length. Logins,
// sessions, pending actions and used nonces live in the browser-session store
// of the gateway that received them, so with several gateways the console's
// requests must reach the one that holds its session (sticky routing).
//
// One API serves the whole process; it holds no state of its own, its
// collaborators lock themselves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/httpapi/hold_gate.h"
#include "adapter/httpapi/message.h"
#include "adapter/httpapi/router.h"
#include "base/error.h"
#include "base/time.h"
#include "core/websession/records.h"
#include "freeze/freeze.h"
#include "logging/logging.h"
#include "port/approvals.h"
#include "port/audit_log.h"
#include "port/change_tracker.h"
#include "port/client_policy.h"
#include "port/devices.h"
#include "port/notifier.h"
#include "port/notify_console.h"
#include "port/push_sender.h"
#include "port/servers.h"
#include "port/signers.h"
#include "port/update_checker.h"
#include "port/web_actions.h"
#include "port/web_sessions.h"

namespace kovrin::api::console {

using adapter::httpapi::Handler;
using adapter::httpapi::HoldGate;
using adapter::httpapi::Request;
using adapter::httpapi::Response;
using adapter::httpapi::Router;

// Settings, filled by the gateway process from the "webadmin" section.
struct Config {
  bool Enabled = false;  // false: no route is registered
  Duration LoginTTL;     // not above zero: 120 s
  Duration SessionTTL;   // not above zero: 1800 s
  bool RequirePoP = true;
  std::vector<std::string> AllowedOrigins;  // "*" allows every origin
  std::string PublicURL;                    // goes into the deep link
  Duration SignerEnrollTTL;                 // for the signer views
};

// The collaborators, owned by the gateway process and outliving the API.
// What the configuration leaves out is the port's stand-in (`port::No...`);
// the routes it would answer get the stand-in endpoints named beside it.
struct Deps {
  port::WebSessions& sessions;
  port::WebActions& actions;
  port::SignerAuth& signers;
  port::DeviceLookup& devices;
  port::ServerReader& servers;
  port::RuleReader& rules;
  port::AuditLog& audit;
  const freeze::Manager& freeze;
  // Gets the console-action push to the proposing admin's phone, sent within
  // the proposal; reports nothing back.
  port::PushSender& push;
  port::UpdateChecker& updates;  // NoUpdateChecker: {} for the gateway view
  port::Notifier& notify;
  port::NotifyConsole& notify_console;       // NoNotifyConsole: NotifyConsoleOff()
  port::ClientPolicyConsole& client_policy;  // NoClientPolicyConsole: ClientPolicyOff()
  port::ChangeTracker& changes;              // NoChangeTracker: ChangeFeedOff()
  // How long the change feed holds a request; not above zero: 20 s.
  Duration change_hold;
  // The bound on parked polls.
  HoldGate& holds = adapter::httpapi::ProcessHolds();
  const Clock& clock = base::SystemClock();
  logging::Logger logger = logging::Default();  // the process logger
};

// Pending logins one gateway keeps at most; more are refused with 429.
inline constexpr size_t kMaxPendingLogins = 1000;
// How long a pending console action waits for the phone.
inline constexpr Duration kActionTTL = Duration::Seconds(180);
// How far a signed time may lie from ours, either way.
inline constexpr Duration kWebSkew = Duration::Seconds(300);
// How long a request proof's nonce stays used.
inline constexpr Duration kPoPNonceWindow = Duration::Seconds(600);
// The largest request body the console's JSON routes read.
inline constexpr size_t kMaxWebBody = 64 * 1024;

class API;
using SessionEndpoint = Response (API::*)(Request&, const core::websession::Session&);
// A route behind the session check and its endpoint.
struct SessionRoute {
  std::string_view pattern;
  SessionEndpoint endpoint;
};

class API {
 public:
  API(Config cfg, Deps deps);
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Registers every console route when Enabled, nothing otherwise; the
  // routes `stand_ins` name get the endpoint given there instead (a pattern
  // that names no route behind the session check is an error).
  [[nodiscard]] Status Routes(Router& router, const std::vector<SessionRoute>& stand_ins = {});

  // Stand-in endpoints for a gateway without the collaborator named, behind
  // the same session check.
  // The channel console: 501 "notification channels are not available on
  // this gateway" for the channel list and the channel test.
  static std::vector<SessionRoute> NotifyConsoleOff();
  // Minimum client versions: for an admin, the overview of minimum versions
  // switched off (api::common::ClientPolicyOff()).
  static std::vector<SessionRoute> ClientPolicyOff();
  // The change tracker: 503 "changes tracker not available".
  static std::vector<SessionRoute> ChangeFeedOff();

  // Login and session (no wrapper or CORS only).
  Response SessionInit(Request& req);
  Response SessionApprove(Request& req);
  Response SessionPoll(Request& req);
  Response CORSPreflight(Request& req);
  // Behind the session check.
  Response SessionMe(Request& req, const core::websession::Session& s);

  // Signed actions.
  Response ActionInit(Request& req, const core::websession::Session& s);
  Response ActionPending(Request& req);
  Response ActionApprove(Request& req);
  Response ActionPoll(Request& req, const core::websession::Session& s);

  // Read views, channel test, change feed.
  Response ReadSigners(Request& req, const core::websession::Session& s);
  Response ReadDevices(Request& req, const core::websession::Session& s);
  Response ReadServers(Request& req, const core::websession::Session& s);
  Response ReadServerGroups(Request& req, const core::websession::Session& s);
  Response ReadRules(Request& req, const core::websession::Session& s);
  Response ReadLogs(Request& req, const core::websession::Session& s);
  Response ReadGateway(Request& req, const core::websession::Session& s);
  Response ReadNotifyChannels(Request& req, const core::websession::Session& s);
  Response ReadClientPolicy(Request& req, const core::websession::Session& s);
  Response NotifyTest(Request& req, const core::websession::Session& s);
  Response Changes(Request& req, const core::websession::Session& s);
  // The stand-ins' endpoints.
  Response NoNotifyChannels(Request& req, const core::websession::Session& s);
  Response ClientPolicySwitchedOff(Request& req, const core::websession::Session& s);
  Response NoChangeFeed(Request& req, const core::websession::Session& s);

  // The wrappers.
  Handler WithCORS(Handler next);
  Handler WithSession(SessionEndpoint endpoint);

  const Config& config() const { return cfg_; }

 private:
  friend std::unique_ptr<API> New(Config cfg, Deps deps);

  // The CORS headers the request earns (none for a missing or refused
  // origin; a refused one is logged).
  std::vector<std::pair<std::string, std::string>> CORSHeaders(const Request& req) const;
  // The request's logger with "component" "web".
  logging::Logger Weblog(const Request& req) const;
  bool VerifyRequestPoP(const Request& req, const core::websession::Session& s);
  bool VerifyPollPoP(const Request& req, const core::websession::PendingLogin& l) const;

  Config cfg_;
  Deps deps_;
  logging::Logger log_;
};

// Builds the API; logs "webadmin_pop_disabled" when the console is enabled
// without proof of possession.
std::unique_ptr<API> New(Config cfg, Deps deps);

}  // namespace kovrin::api::console
