// What the console reads, the channel test and the change long-poll. None of
// these changes a record.
#include "api/common/views.h"

#include <charconv>
#include <optional>
#include <stop_token>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/bodies.h"
#include "api/common/change_feed.h"
#include "api/common/request.h"
#include "api/console/api.h"
#include "api/console/internal.h"
#include "base/strings.h"
#include "core/signer/push_token.h"

namespace kovrin::api::console {

using core::websession::Session;

namespace {

// What a missing or unusable `limit` gives. A value above kMaxLogLimit also falls back to this
// one; it is not cut down to the maximum.
constexpr int64_t kDefaultLogLimit = 50;
constexpr int64_t kMaxLogLimit = 500;

// Only the first value of `limit` counts; anything but 1 to 500 is 50.
int64_t LogLimit(const Request& req) {
  if (!req.query.Has("limit")) return kDefaultLogLimit;
  const std::string& t = req.Query("limit");
  int64_t n = 0;
  // from_chars takes no leading space or plus sign and stops at the first character it cannot use,
  // so `end` must also reach the end of the text: "20" gives 20, while "20x", "+20", "0" and "501"
  // all give 50.
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty() || n < 1 || n > kMaxLogLimit) {
    return kDefaultLogLimit;
  }
  return n;
}

// Holds a reference, so the entry must outlive the write; ReadLogs builds one per turn of its loop
// and writes it at once.
struct LogView {
  const core::ledger::LedgerEntry& e;
};
// Names its fields one by one, so a field added to the ledger entry stays out of the console until
// it is added here.
void WriteJSON(json::Writer& w, const LogView& x) {
  w.BeginObject();
  w.Field("action", x.e.Action);
  w.Field("actor_key_id", x.e.ActorKeyID);
  w.Field("actor_role", x.e.ActorRole);
  w.Field("resource_id", x.e.ResourceID);
  w.Field("resource_type", x.e.ResourceType);
  w.Field("sequence", x.e.Sequence);
  w.Field("timestamp", x.e.CATimestamp.UTC().RFC3339());
  w.EndObject();
}

// Judged by the signer's current record, not by the session; a signer that is no longer found is
// not root.
bool IsRoot(const port::SignerPtr& s) { return s && core::access::RoleOf(*s).CanManageNotifyChannels(); }

// The group a group admin is confined to; "" for everyone else.
std::string ScopedGroup(const port::SignerPtr& s) {
  return s && core::access::IsGroupAdmin(*s) ? s->ServerGroup : "";
}

}  // namespace

// One clock reading serves the whole list, so all signers are measured against SignerEnrollTTL at
// the same moment.
Response API::ReadSigners(Request&, const Session&) {
  const Time now = deps_.clock.Now();
  std::vector<api::common::SignerViewValue> out;
  for (const auto& s : deps_.signers.List()) {
    api::common::SignerViewValue v = api::common::SignerView(*s, now, cfg_.SignerEnrollTTL);
    // A phone's push token is an address to it: the console shows it short.
    v.Signer.PushToken = core::signer::ShortToken(v.Signer.PushToken);
    out.push_back(std::move(v));
  }
  JSONObject o;
  o.Set("signers", out);
  return httpapi::WriteJSON(200, o);
}

Response API::ReadDevices(Request&, const Session&) {
  std::vector<core::device::EnrolledDevice> devices;
  for (const auto& d : deps_.devices.List()) devices.push_back(*d);
  return httpapi::WriteJSON(200, api::common::DeviceList(devices));
}

Response API::ReadServerGroups(Request&, const Session&) {
  JSONObject o;
  o.Set("server_groups", deps_.servers.ListGroups());
  return httpapi::WriteJSON(200, o);
}

Response API::ReadServers(Request&, const Session& s) {
  // Looked up on each request, so a changed role or group takes effect at the next read without a
  // new login.
  const std::string group = ScopedGroup(deps_.signers.Get(s.SignerID));
  JSONObject o;
  o.Set("servers", group.empty() ? deps_.servers.ListServers() : deps_.servers.ServersInGroup(group));
  return httpapi::WriteJSON(200, o);
}

Response API::ReadRules(Request&, const Session& s) {
  const std::string group = ScopedGroup(deps_.signers.Get(s.SignerID));
  core::access::RuleList rules = deps_.rules.Rules();
  if (!group.empty()) {
    core::access::RuleList kept;
    // The group of a rule is that of its server. A rule whose server is gone therefore matches no
    // group and is dropped here, while the unfiltered list still holds it.
    for (const auto& r : rules) {
      port::ServerPtr srv = deps_.servers.GetServer(r->ServerID);
      if (srv && srv->GroupID == group) kept.push_back(r);
    }
    rules = std::move(kept);
  }
  JSONObject o;
  o.Set("rules", rules);
  return httpapi::WriteJSON(200, o);
}

// Walks the sequence numbers down from the newest entry. With 120 entries and a limit of 50 it
// reads 120 to 71; with 30 entries the lower bound would be -19 and is raised to 1, the first
// sequence number.
Response API::ReadLogs(Request& req, const Session&) {
  const int64_t limit = LogLimit(req);
  auto count = deps_.audit.Count();
  const int64_t n = count ? *count : 0;
  json::Writer w;
  w.BeginObject();
  w.Key("entries");
  w.BeginArray();
  for (int64_t seq = n; seq >= std::max<int64_t>(n - limit + 1, 1); --seq) {
    auto e = deps_.audit.GetBySequence(seq);
    // An entry that cannot be read or is not there is passed over, so the list can be shorter than
    // the limit.
    if (!e || !e->has_value()) continue;
    w.Write(LogView{**e});
  }
  w.EndArray();
  w.EndObject();
  return WriteJSONText(200, w.Take());
}

Response API::ReadGateway(Request&, const Session&) {
  JSONObject o;
  // Without a status the answer is an empty object, still with 200, so a reader must treat both
  // members as optional.
  if (const std::optional<port::UpdateStatus> st = deps_.updates.Status()) {
    o.Set("version", st->Current);
    o.Set("update", *st);
  }
  return httpapi::WriteJSON(200, o);
}

// Pairs the channel patterns with a handler that never touches deps_.notify_console, so the routes
// can be answered without one.
std::vector<SessionRoute> API::NotifyConsoleOff() {
  return {{"GET /v1/web/notify/channels", &API::NoNotifyChannels},
          {"POST /v1/web/notify/test", &API::NoNotifyChannels}};
}

std::vector<SessionRoute> API::ClientPolicyOff() {
  return {{"GET /v1/web/client-policy", &API::ClientPolicySwitchedOff}};
}

std::vector<SessionRoute> API::ChangeFeedOff() { return {{"GET /v1/web/changes", &API::NoChangeFeed}}; }

Response API::NoNotifyChannels(Request&, const Session&) { return api::common::NoNotifyChannels(); }

// The role is checked first, as in ReadClientPolicy, so a non-admin gets the same 403 from both
// and does not learn whether the policy is switched on.
Response API::ClientPolicySwitchedOff(Request&, const Session& s) {
  port::SignerPtr signer = deps_.signers.Get(s.SignerID);
  if (!signer || !core::access::IsAdmin(*signer)) return Err(403, "admin role required");
  return api::common::ClientPolicyOff();
}

Response API::NoChangeFeed(Request&, const Session&) { return Err(503, "changes tracker not available"); }

Response API::ReadNotifyChannels(Request& req, const Session& s) {
  if (!IsRoot(deps_.signers.Get(s.SignerID))) return Err(403, "only root can manage notification channels");
  auto channels = deps_.notify_console.Channels();
  if (!channels) {
    // The cause goes to the log only; the browser gets a fixed text.
    Weblog(req).Error("notify_channels_read_failed", {{"error", channels.error().message()}});
    return Err(500, "could not read notification channels");
  }
  JSONObject o;
  o.Set("channels", *channels);
  return httpapi::WriteJSON(200, o);
}

Response API::ReadClientPolicy(Request&, const Session& s) {
  port::SignerPtr signer = deps_.signers.Get(s.SignerID);
  if (!signer || !core::access::IsAdmin(*signer)) return Err(403, "admin role required");
  return httpapi::WriteJSON(200, deps_.client_policy.ClientPolicyOverview(deps_.clock.Now()));
}

Response API::NotifyTest(Request& req, const Session& s) {
  if (!IsRoot(deps_.signers.Get(s.SignerID))) return Err(403, "only root can manage notification channels");
  api::common::NotifyTestBody b;
  if (!DecodeBody(req, b, api::common::kMaxNotifyTestBody)) return Err(400, "invalid JSON body");
  // `dest` is empty when the three values make up no destination. That is refused only if no
  // channel id is given either; with an id alone, Test receives an empty config.
  const std::optional<core::notify::ChannelConfig> dest = core::notify::ConfigFrom(b.URL, b.BotToken, b.ChatID);
  if (b.ChannelID.empty() && !dest) {
    return Err(400, "channel_id, or kind + a destination (url, or bot_token and chat_id), is required");
  }
  // A default stop_token can never be signalled, so nothing on this side cuts the test short.
  const Status st =
      deps_.notify_console.Test(std::stop_token(), b.ChannelID, b.Kind, dest.value_or(core::notify::ChannelConfig{}));
  // Logged for success and failure alike. The destination and the bot token are left out, as they
  // would let a reader of the log post to the channel.
  Weblog(req).Info("notify_channel_tested",
                   {{"channel_id", b.ChannelID}, {"kind", b.Kind}, {"signer_id", s.SignerID}, {"ok", st.ok()}});
  JSONObject o;
  o.Set("ok", st.ok());
  // A failed test is still a 200: the request itself was carried out, and its outcome is in `ok`
  // and `error`.
  if (!st) o.Set("error", st.error().message());
  return httpapi::WriteJSON(200, o);
}

// The session id is the slot key, so held requests are counted per browser session and one session
// does not use up the share of another.
Response API::Changes(Request& req, const Session& s) {
  return api::common::ServeChangeFeed(deps_.changes, deps_.holds, req,
                                {.slot_key = s.SessionID,
                                 .slot_refusal = "too many held requests for this session",
                                 .hold = deps_.change_hold});
}

}  // namespace kovrin::api::console
