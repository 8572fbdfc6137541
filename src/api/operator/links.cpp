// The channel list and test, the relay archive and the relay operator
// console: root's alone.
#include "api/operator/links.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/httpapi/common.h"
#include "api/common/bodies.h"
#include "api/common/body.h"
#include "api/common/error_status.h"
#include "api/common/request.h"
#include "api/common/routes.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "core/access/signer_role.h"
#include "core/notify/notify.h"
#include "json/reader.h"
#include "port/archive_reader.h"
#include "port/relay_console.h"

namespace kovrin::api::operators {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using adapter::httpapi::WriteJSON;
using api::common::DecodeBody;

namespace {

// In bytes of the raw body, compared before decoding; a body of exactly 4096 bytes is still
// accepted.
constexpr size_t kMaxRelayDecisionBody = 4096;
struct RelayDecisionBody {
  std::string ID;
};
void ReadJSON(json::ObjectReader& r, RelayDecisionBody& b) { r.Field("id", b.ID); }

// A decimal number as Go's strconv.ParseInt leaves it, error or not: an
// optional sign and digits; 0 for any other text, the nearest bound of int64
// for a number out of range (the digit that overflows decides, even when a
// stray character follows it).
int64_t ParseIntLikeGo(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Covers both an empty text and a lone sign: "" and "-" read as 0.
  if (s.empty()) return 0;
  constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  bool overflow = false;
  for (const char c : s) {
    // One stray character discards the digits read so far: "12x" gives 0, not 12.
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests whether n * 10 + d would pass the uint64 maximum, 18446744073709551615, without
    // computing it. With n at 1844674407370955161 a next digit 5 still fits, since (max - 5) / 10
    // equals n, while a 6 lowers the quotient by one and counts as overflow.
    if (n > (kMaxU - d) / 10) {
      overflow = true;
      break;
    }
    n = n * 10 + d;
  }
  // 2^63 is one above the largest int64 and exactly the magnitude of the smallest, so the two
  // signs need different comparisons.
  constexpr uint64_t kCut = uint64_t{1} << 63;
  if (overflow) return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  // 9223372036854775808 is clamped to 9223372036854775807.
  if (!neg) return n >= kCut ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(n);
  if (n > kCut) return std::numeric_limits<int64_t>::min();
  // The exact magnitude 2^63 is handled apart because it has no positive int64 form to negate;
  // smaller values are converted and negated, so "-5" gives -5.
  return n == kCut ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
}

}  // namespace

std::vector<Served> LinkRoutes::Handlers() {
  static const api::common::Endpoint<LinkRoutes> table[] = {
      {"GET /v1/notify/channels", &LinkRoutes::NotifyChannels},
      {"POST /v1/notify/test", &LinkRoutes::NotifyTest},
      {"GET /v1/admin/audit", &LinkRoutes::Archive},
      {"GET /v1/admin/relay/customers", &LinkRoutes::RelayCustomers},
      {"POST /v1/admin/relay/customers/{decision}", &LinkRoutes::RelayDecide},
  };
  return api::common::Bind(*this, table);
}

std::vector<Served> LinkRoutes::NotifyConsoleOff() const {
  auto off = [](Request&) { return api::common::NoNotifyChannels(); };
  return {{"GET /v1/notify/channels", off}, {"POST /v1/notify/test", off}};
}

std::vector<Served> LinkRoutes::ArchiveOff() const {
  return {{"GET /v1/admin/audit", [this](Request& req) {
             // The root check comes first, so other callers get the 403 and do not learn whether
             // this gateway keeps an archive.
             if (auto refused = ArchiveAllowed(req)) return std::move(*refused);
             JSONObject o;
             o.Set("error", "no notification archive on this gateway");
             o.Set("hint",
                   "set audit_key_path under [push_relay] to start keeping one; records begin from then, not before");
             return adapter::httpapi::WriteJSON(404, o);
           }}};
}

std::vector<Served> LinkRoutes::RelayConsoleOff() const {
  // One handler serves both patterns; the POST gives the same 404 for every decision, without
  // looking at the path value or the body.
  auto off = [this](Request& req) {
    if (auto refused = RelayConsoleAllowed(req)) return std::move(*refused);
    JSONObject o;
    o.Set("error", "this gateway does not operate a push relay");
    o.Set("hint", "only the gateway holding the relay's operator token ([relay_admin] in its config) can answer this");
    return adapter::httpapi::WriteJSON(404, o);
  };
  return {{"GET /v1/admin/relay/customers", off}, {"POST /v1/admin/relay/customers/{decision}", off}};
}

std::optional<Response> LinkRoutes::RelayConsoleAllowed(const Request& req) const {
  const port::SignerPtr caller = f_.Actor(req);
  if (!api::common::IsRoot(caller)) {
    return ErrorJSON(403, "only root can approve relay customers (it decides whose gateway may make phones ring)");
  }
  return std::nullopt;
}

std::optional<Response> LinkRoutes::ArchiveAllowed(const Request& req) const {
  // There is no separate 401: the looked-up caller, null included, goes straight to the root test.
  if (!api::common::IsRoot(f_.Actor(req))) {
    return ErrorJSON(403, "only root can read the notification archive (it shows every request, over months)");
  }
  return std::nullopt;
}

Response LinkRoutes::NotifyChannels(Request& req) {
  if (auto refused = api::common::RequireChannelAdmin(req, f_.deps.signers)) return std::move(*refused);
  auto channels = f_.deps.notify_console.Channels();
  if (!channels) {
    // The cause goes to the log alone; the client gets a general text.
    f_.Clog(req, "notify").Error("notify_channels_read_failed", {{"error", channels.error()}});
    return ErrorJSON(500, "could not read notification channels");
  }
  JSONObject o;
  o.Set("channels", *channels);
  return WriteJSON(200, o);
}

Response LinkRoutes::NotifyTest(Request& req) {
  if (auto refused = api::common::RequireChannelAdmin(req, f_.deps.signers)) return std::move(*refused);
  api::common::NotifyTestBody b;
  // The size is compared first, so an oversized body is never decoded.
  if (req.body.size() > api::common::kMaxNotifyTestBody || !DecodeBody(req, b).ok()) {
    return ErrorJSON(400, "invalid request body");
  }
  const std::optional<core::notify::ChannelConfig> dest = core::notify::ConfigFrom(b.URL, b.BotToken, b.ChatID);
  // Either a channel id or a complete destination is enough. With just an id, dest is empty and
  // Test receives a default ChannelConfig beside the id.
  if (b.ChannelID.empty() && !dest) {
    return ErrorJSON(400, "channel_id, or kind + a destination (url, or bot_token and chat_id), is required");
  }
  // A request cannot be cancelled once its handler runs; the channel client's
  // own time limit bounds the exchange.
  const Status st =
      f_.deps.notify_console.Test(std::stop_token(), b.ChannelID, b.Kind, dest.value_or(core::notify::ChannelConfig{}));
  // The gate above hands back a refusal or nothing, not the signer, so the caller is looked up
  // again for the log. A null result is logged as an empty id instead of being dereferenced.
  const port::SignerPtr caller = f_.Actor(req);
  f_.Clog(req, "notify")
      .Info("notify_channel_tested", {{"channel_id", b.ChannelID},
                                      {"kind", b.Kind},
                                      {"signer_id", caller != nullptr ? caller->SignerID : ""},
                                      {"ok", st.ok()},
                                      {"via", "phone"}});
  JSONObject o;
  // A failed test is still a 200, because the request itself was carried out; the client must read
  // "ok", and "error" is present just when it is false.
  o.Set("ok", st.ok());
  if (!st) o.Set("error", st.error().message());
  return WriteJSON(200, o);
}

Response LinkRoutes::Archive(Request& req) {
  if (auto refused = ArchiveAllowed(req)) return std::move(*refused);
  // Malformed numbers are not refused: after=abc becomes 0, and no range is checked here, so
  // limit=-5 reaches FetchArchive as -5.
  const int64_t after = ParseIntLikeGo(req.Query("after"));
  const int64_t limit = ParseIntLikeGo(req.Query("limit"));
  auto page = f_.deps.archive.FetchArchive(req.Query("from"), after, limit);
  if (!page) {
    f_.Clog(req, "archive").Warn("archive_fetch_failed", {{"error", page.error()}});
    // 502 because the failure lies behind this gateway; the detail stays in the log.
    return ErrorJSON(502, "could not reach the archive right now");
  }
  JSONObject o;
  o.Set("records", page->Records);
  o.Set("next_after", page->NextAfter);
  return WriteJSON(200, o);
}

Response LinkRoutes::RelayCustomers(Request& req) {
  if (auto refused = RelayConsoleAllowed(req)) return std::move(*refused);
  auto customers = f_.deps.relay_console.Customers(req.Query("state"));
  if (!customers) {
    f_.Clog(req, "relay_console").Warn("relay_customers_failed", {{"error", customers.error()}});
    // The list and the decision each have their own status rule, and here the error's text is
    // passed on to root as well as logged.
    return ErrorJSON(api::common::StatusOf(customers.error(), api::common::ErrorRoute::kRelayList),
                     customers.error().message());
  }
  JSONObject o;
  o.Set("customers", *customers);
  return WriteJSON(200, o);
}

Response LinkRoutes::RelayDecide(Request& req) {
  if (auto refused = RelayConsoleAllowed(req)) return std::move(*refused);
  const std::string& decision = req.PathValue("decision");
  // This list must stay in step with the dispatch below, which treats whatever is neither "delete"
  // nor "approve" as a disable. Without the check, an unknown word in the path would disable the
  // customer.
  if (decision != "approve" && decision != "disable" && decision != "delete") {
    return ErrorJSON(404, "unknown decision");
  }
  RelayDecisionBody b;
  // Oversized, undecodable and missing id share one answer; the order matters, as the size test
  // keeps a large body from being decoded.
  if (req.body.size() > kMaxRelayDecisionBody || !DecodeBody(req, b).ok() || b.ID.empty()) {
    return ErrorJSON(400, "id is required");
  }
  // "delete" calls Delete(id), "approve" calls Decide(id, true) and "disable" calls Decide(id,
  // false).
  const Status st = decision == "delete" ? f_.deps.relay_console.Delete(b.ID)
                                         : f_.deps.relay_console.Decide(b.ID, decision == "approve");
  const logging::Logger log = f_.Clog(req, "relay_console");
  if (!st) {
    log.Warn("relay_decision_failed", {{"customer", b.ID}, {"decision", decision}, {"error", st.error()}});
    return ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kRelayDecision), st.error().message());
  }
  // Looked up for the log after the decision has taken effect, so a null caller here changes the
  // entry and not the outcome.
  const port::SignerPtr caller = f_.Actor(req);
  log.Info("relay_decision",
           {{"customer", b.ID}, {"decision", decision}, {"by", caller != nullptr ? caller->SignerID : ""}});
  JSONObject o;
  o.Set("id", b.ID);
  o.Set("decision", decision);
  return WriteJSON(200, o);
}

}  // namespace kovrin::api::operators
