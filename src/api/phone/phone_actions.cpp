// Admin changes proposed and approved from the phone alone: the proposal runs
// the catalogue's Describe and keeps a pending action in the browser-session
// store; the approval checks the phone's signature over the "webaction|" text
// and has the catalogue execute the change, which writes its ledger entry.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/httpapi/common.h"
#include "api/common/bodies.h"
#include "api/common/body.h"
#include "api/common/error_status.h"
#include "api/common/request.h"
#include "api/phone/api.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "core/ledger/entry.h"
#include "core/sig/sig.h"
#include "core/websession/records.h"
#include "crypto/digest.h"
#include "json/writer.h"

namespace kovrin::api::phone {
namespace {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using api::common::DecodeBody;

using core::websession::PendingAction;

// What differs between the route groups that share one propose and one
// approve operation. Read-only.
struct PhoneActionFamily {
  std::array<std::string_view, 3> kinds;  // catalogue names the approval route accepts; unused slots empty
  std::string_view component;  // "component" of every log record of the family
  std::string_view log_base;  // first part of the family's log events
  std::string_view done_event;  // log event of a successful execution
  std::string_view done_status;  // "status" of a successful approval's answer
  std::string_view refusal;  // error text for an action outside `kinds`

  bool Accepts(std::string_view action) const {
    for (std::string_view k : kinds) {
      if (!k.empty() && k == action) return true;
    }
    return false;
  }
  std::string Event(std::string_view suffix) const { return StrCat(log_base, suffix); }
};

// "opened" answers a revocation too: the phone shows one outcome for both.
constexpr PhoneActionFamily kNetFamily{
    {"allow_ip", "revoke_ip", ""}, "netaccess", "net_grant", "net_grant_opened", "opened", "not a network grant"};
constexpr PhoneActionFamily kNotifyFamily{{"notify_channel_save", "notify_channel_delete", ""},
                                          "notify",
                                          "notify_channel",
                                          "notify_channel_changed",
                                          "done",
                                          "not a notification channel change"};
constexpr PhoneActionFamily kRelayEnrollFamily{
    {"push_relay_enroll", "", ""}, "push_relay",  "relay_enroll",
    "relay_enroll_requested",      "registering", "not a push relay enrollment"};
constexpr PhoneActionFamily kRelayLeaveFamily{{"push_relay_leave", "", ""}, "push_relay", "relay_leave",
                                              "relay_leave_done",           "left",       "not a push relay leave"};
constexpr PhoneActionFamily kClientPolicyFamily{{"client_policy_set", "client_policy_require", "client_policy_clear"},
                                                "client_policy",
                                                "client_policy",
                                                "client_policy_changed",
                                                "done",
                                                "not a minimum client version change"};

// A phone proposal stays open this long; the signed time may lie at most
// this far from ours (exclusive).
constexpr Duration kPhoneActionTTL = Duration::Seconds(300);
constexpr Duration kPhoneActionSkew = Duration::Seconds(300);
// Body limits of the proposals that carry more than a few members.
constexpr size_t kChannelBodyLimit = 8192;
constexpr size_t kSmallBodyLimit = 4096;

// `n` bytes of the cryptographic random source as 2n lower-case hex digits.
// Aborts when the source fails: no sound id or nonce can be handed out then.
std::string RandomToken(size_t n) {
  auto b = crypto::RandomBytes(n);
  KOVRIN_CHECK(b.ok());
  return base::HexEncode(*b);
}

// True when `unix_seconds` lies strictly less than `bound` away from now, in
// either direction, measured to the nanosecond.
bool WithinClockSkew(int64_t unix_seconds, Duration bound, Time now) {
  int64_t diff_sec = 0, diff_ns = 0;
  if (__builtin_sub_overflow(now.Unix(), unix_seconds, &diff_sec) ||
      __builtin_mul_overflow(diff_sec, int64_t{1000000000}, &diff_ns) ||
      __builtin_add_overflow(diff_ns, int64_t{now.Nanosecond()}, &diff_ns) || diff_ns == INT64_MIN) {
    return false;
  }
  if (diff_ns < 0) diff_ns = -diff_ns;
  return diff_ns < bound.Nanoseconds();
}

// A body of string members only, read under the given names; a member left
// out reads as "".
struct TextBody {
  std::span<const std::string_view> keys;
  std::vector<std::string> values;
};
void ReadJSON(json::ObjectReader& r, TextBody& b) {
  b.values.assign(b.keys.size(), std::string());
  for (size_t i = 0; i < b.keys.size(); ++i) r.Field(b.keys[i], b.values[i]);
}

struct NetBody {
  std::string Address;
  int64_t TTLSeconds = 0;
  std::string Reason;
  std::string GrantID;
};
void ReadJSON(json::ObjectReader& r, NetBody& b) {
  r.Field("address", b.Address);
  r.Field("ttl_seconds", b.TTLSeconds);
  r.Field("reason", b.Reason);
  r.Field("grant_id", b.GrantID);
}

struct ChannelSaveBody {
  TextBody texts;
  std::optional<bool> Enabled;
};
void ReadJSON(json::ObjectReader& r, ChannelSaveBody& b) {
  ReadJSON(r, b.texts);
  r.Field("enabled", b.Enabled);
}

constexpr std::array<std::string_view, 6> kChannelSaveKeys = {"channel_id", "kind",      "name",
                                                              "url",        "bot_token", "chat_id"};
constexpr std::array<std::string_view, 1> kChannelDeleteKeys = {"channel_id"};
constexpr std::array<std::string_view, 1> kRelayEnrollKeys = {"customer_id"};
constexpr std::array<std::string_view, 4> kPolicySetKeys = {"component", "min_version", "deadline", "reason"};
constexpr std::array<std::string_view, 4> kPolicyRequireKeys = {"desktop_min_version", "cli_min_version", "deadline",
                                                                "reason"};
constexpr std::array<std::string_view, 1> kPolicyClearKeys = {"component"};

Response BadBody() { return ErrorJSON(400, "invalid request body"); }

// The string members `keys` of a body of at most `limit` bytes as action
// parameters, or nullopt when the body is too long or does not decode.
std::optional<port::ActionParams> ReadTextParams(const Request& req, size_t limit,
                                                 std::span<const std::string_view> keys) {
  if (req.body.size() > limit) return std::nullopt;
  TextBody b{keys, {}};
  if (!DecodeBody(req, b)) return std::nullopt;
  port::ActionParams params;
  for (size_t i = 0; i < keys.size(); ++i) params[std::string(keys[i])] = json::Value(b.values[i]);
  return params;
}

// An executed action's result as an answer member.
struct ResultMap {
  const port::ActionResult& m;
};
void WriteJSON(json::Writer& w, const ResultMap& x) {
  w.BeginObject();
  for (const auto& [k, v] : x.m) {
    w.Key(k);
    json::WriteValue(w, v);
  }
  w.EndObject();
}

Response Refusal(const Error& e) { return ErrorJSON(api::common::StatusOf(e, api::common::ErrorRoute::kAction), e.message()); }

// Marks the signer's pending, unexpired actions of the same name and resource
// failed, console actions included, so that only the newest proposal of a
// change can be approved.
void RetireOlderProposals(const API& api, const Request& req, std::string_view signer_id, std::string_view action,
                          std::string_view resource_id, const PhoneActionFamily& family) {
  port::WebSessions& sessions = api.deps().sessions;
  const logging::Logger log = api.Clog(req, family.component);
  for (const PendingAction& old : sessions.PendingActionsForSigner(signer_id)) {
    if (old.Action != action || old.ResourceID != resource_id) continue;
    sessions.CompleteAction(old.ActionID, {}, StrCat("superseded by a newer proposal for ", resource_id));
    log.Info(family.Event("_superseded"), {{"action_id", old.ActionID},
                                           {"action", old.Action},
                                           {"resource_id", old.ResourceID},
                                           {"signer_id", std::string(signer_id)}});
  }
}

// The parameters are never logged nor answered: a channel proposal carries
// the channel's secrets (a bot token, a webhook URL).
Response ProposePhoneAction(const API& api, const Request& req, std::string_view action, port::ActionParams params,
                            const PhoneActionFamily& family) {
  const port::SignerPtr caller = api.Actor(req);
  if (caller == nullptr) return ErrorJSON(401, "authentication required");
  const Deps& deps = api.deps();
  auto d = deps.actions.Describe(action, *caller, params);
  if (!d) return Refusal(d.error());
  RetireOlderProposals(api, req, caller->SignerID, action, d->ResourceID, family);

  const Time now = deps.clock.Now();
  PendingAction a;
  a.ActionID = RandomToken(12);
  a.SessionID = StrCat("phone:", caller->SignerID);
  a.SignerID = caller->SignerID;
  a.Action = std::string(action);
  a.ResourceType = d->ResourceType;
  a.ResourceID = d->ResourceID;
  a.Title = d->Title;
  a.Details = d->Details;
  a.ParamsHash = core::sig::ParamsHash(params);
  a.Params = std::move(params);
  a.Nonce = RandomToken(24);
  a.CreatedAt = now;
  a.ExpiresAt = now.Add(kPhoneActionTTL);
  a.Status = "pending";
  deps.sessions.CreateAction(a);
  api.Clog(req, family.component)
      .Info(family.Event("_proposed"),
            {{"action_id", a.ActionID}, {"resource_id", a.ResourceID}, {"signer_id", a.SignerID}});

  JSONObject out;
  out.Set("action_id", a.ActionID);
  out.Set("session_id", a.SessionID);
  out.Set("action", a.Action);
  out.Set("resource_type", a.ResourceType);
  out.Set("resource_id", a.ResourceID);
  out.Set("params_hash", a.ParamsHash);
  out.Set("nonce", a.Nonce);
  out.Set("title", a.Title);
  out.Set("details", a.Details);
  out.Set("expires_at", a.ExpiresAt.UTC().RFC3339());
  return adapter::httpapi::WriteJSON(200, out);
}

Response ApprovePhoneAction(const API& api, const Request& req, const PhoneActionFamily& family) {
  const port::SignerPtr caller = api.Actor(req);
  if (caller == nullptr) return ErrorJSON(401, "authentication required");
  const Deps& deps = api.deps();
  api::common::ActionApprovalBody b;
  if (!DecodeBody(req, b)) return BadBody();
  if (b.ActionID.empty() || b.Nonce.empty() || b.Signature.empty()) {
    return ErrorJSON(400, "action_id, nonce, signature are required");
  }
  const Time now = deps.clock.Now();
  if (!WithinClockSkew(b.TS, kPhoneActionSkew, now)) return ErrorJSON(400, "timestamp too old");
  auto a = deps.sessions.ActionSnapshot(b.ActionID);
  if (!a || a->Status != "pending" || now.After(a->ExpiresAt)) return ErrorJSON(404, "action not found or expired");

  const logging::Logger log = api.Clog(req, family.component);
  const std::string& signer_id = caller->SignerID;
  if (!family.Accepts(a->Action)) {
    log.Warn(family.Event("_rejected"), {{"reason", std::string(family.refusal)},
                                         {"action", a->Action},
                                         {"action_id", a->ActionID},
                                         {"signer_id", signer_id}});
    return ErrorJSON(403, family.refusal);
  }
  if (b.Nonce != a->Nonce) return ErrorJSON(400, "nonce mismatch");
  if (a->SignerID != signer_id) return ErrorJSON(403, "only the phone that proposed this may approve it");
  auto sig = base::Base64Decode(b.Signature);
  if (!sig) return ErrorJSON(400, "invalid signature encoding");
  const std::string text = core::sig::WebAction(b.TS, *a);
  auto verified = deps.signers.VerifySignature(signer_id, base::AsBytes(text), *sig);
  if (!verified || !*verified) {
    log.Warn(family.Event("_rejected"),
             {{"reason", "invalid action signature"}, {"action_id", a->ActionID}, {"signer_id", signer_id}});
    return ErrorJSON(403, "invalid action signature");
  }

  auto claimed = deps.sessions.BeginApprove(b.ActionID, b.Nonce);
  if (!claimed) return ErrorJSON(409, "action already handled or expired");
  const std::vector<core::ledger::Signature> sigs = {{signer_id, caller->Role, std::move(*sig), now}};
  auto result = deps.actions.Execute(claimed->Action, *caller, *claimed, sigs);
  if (!result) {
    log.Error(family.Event("_failed"), {{"action_id", claimed->ActionID},
                                        {"resource_id", claimed->ResourceID},
                                        {"signer_id", signer_id},
                                        {"error", result.error().message()}});
    deps.sessions.CompleteAction(claimed->ActionID, {}, result.error().message());
    return Refusal(result.error());
  }
  deps.sessions.CompleteAction(claimed->ActionID, *result, "");
  log.Info(std::string(family.done_event), {{"action", claimed->Action},
                                            {"action_id", claimed->ActionID},
                                            {"resource_id", claimed->ResourceID},
                                            {"signer_id", signer_id}});
  JSONObject out;
  out.Set("status", std::string(family.done_status));
  out.Set("result", ResultMap{*result});
  return adapter::httpapi::WriteJSON(200, out);
}

// The two network-grant proposals, given the action name. The body has no
// limit of its own beyond the signed-request bound.
Response ProposeNetAction(const API& api, const Request& req, std::string_view action) {
  NetBody b;
  if (!DecodeBody(req, b)) return BadBody();
  port::ActionParams params;
  params["address"] = json::Value(b.Address);
  // A JSON number read as a double, as any other number of a parameter map.
  params["ttl_seconds"] = json::Value(static_cast<double>(b.TTLSeconds));
  params["reason"] = json::Value(b.Reason);
  params["grant_id"] = json::Value(b.GrantID);
  return ProposePhoneAction(api, req, action, std::move(params), kNetFamily);
}

// A proposal whose body is string members only.
Response ProposeTexts(const API& api, const Request& req, size_t limit, std::span<const std::string_view> keys,
                      std::string_view action, const PhoneActionFamily& family) {
  auto params = ReadTextParams(req, limit, keys);
  if (!params) return BadBody();
  return ProposePhoneAction(api, req, action, std::move(*params), family);
}

}  // namespace

std::vector<Served> API::ActionsOff() const {
  auto off = [this](Request& req) {
    if (Actor(req) == nullptr) return ErrorJSON(401, "authentication required");
    return ErrorJSON(501, port::NoWebActions::kRefusal);
  };
  return {{"POST /v1/net/grants/approve", off},
          {"POST /v1/notify/channels/approve", off},
          {"POST /v1/relay/enroll/approve", off},
          {"POST /v1/relay/leave/approve", off},
          {"POST /v1/client-policy/approve", off}};
}

Response API::ProposeNetGrant(Request& req) { return ProposeNetAction(*this, req, "allow_ip"); }
Response API::ProposeNetRevoke(Request& req) { return ProposeNetAction(*this, req, "revoke_ip"); }
Response API::ApproveNetGrant(Request& req) { return ApprovePhoneAction(*this, req, kNetFamily); }

Response API::ProposeNotifyChannelSave(Request& req) {
  if (auto refused = api::common::RequireChannelAdmin(req, deps_.signers)) return std::move(*refused);
  if (req.body.size() > kChannelBodyLimit) return BadBody();
  ChannelSaveBody b{{kChannelSaveKeys, {}}, std::nullopt};
  if (!DecodeBody(req, b)) return BadBody();
  port::ActionParams params;
  for (size_t i = 0; i < kChannelSaveKeys.size(); ++i) {
    params[std::string(kChannelSaveKeys[i])] = json::Value(b.texts.values[i]);
  }
  if (b.Enabled) params["enabled"] = json::Value(*b.Enabled);
  return ProposePhoneAction(*this, req, "notify_channel_save", std::move(params), kNotifyFamily);
}
Response API::ProposeNotifyChannelDelete(Request& req) {
  if (auto refused = api::common::RequireChannelAdmin(req, deps_.signers)) return std::move(*refused);
  return ProposeTexts(*this, req, kChannelBodyLimit, kChannelDeleteKeys, "notify_channel_delete", kNotifyFamily);
}
Response API::ApproveNotifyChannelChange(Request& req) { return ApprovePhoneAction(*this, req, kNotifyFamily); }

Response API::ProposeRelayEnroll(Request& req) {
  return ProposeTexts(*this, req, kSmallBodyLimit, kRelayEnrollKeys, "push_relay_enroll", kRelayEnrollFamily);
}
Response API::ApproveRelayEnroll(Request& req) { return ApprovePhoneAction(*this, req, kRelayEnrollFamily); }
// Whatever the body holds, leaving takes no parameters.
Response API::ProposeRelayLeave(Request& req) {
  return ProposePhoneAction(*this, req, "push_relay_leave", {}, kRelayLeaveFamily);
}
Response API::ApproveRelayLeave(Request& req) { return ApprovePhoneAction(*this, req, kRelayLeaveFamily); }

Response API::ProposeClientPolicySet(Request& req) {
  return ProposeTexts(*this, req, kSmallBodyLimit, kPolicySetKeys, "client_policy_set", kClientPolicyFamily);
}
Response API::ProposeClientPolicyRequire(Request& req) {
  return ProposeTexts(*this, req, kSmallBodyLimit, kPolicyRequireKeys, "client_policy_require", kClientPolicyFamily);
}
Response API::ProposeClientPolicyClear(Request& req) {
  return ProposeTexts(*this, req, kSmallBodyLimit, kPolicyClearKeys, "client_policy_clear", kClientPolicyFamily);
}
Response API::ApproveClientPolicyChange(Request& req) { return ApprovePhoneAction(*this, req, kClientPolicyFamily); }

}  // namespace kovrin::api::phone
