// Admin analytics: counts, a request timeline, risk alerts and the busiest
// requesters, targets and approvers, computed on each call from the
// registries, the engine and the ledger's "session" entries. Nothing is kept
// and nothing is changed.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "adapter/httpapi/common.h"
#include "api/common/request.h"
#include "api/views/api.h"
#include "base/strings.h"
#include "core/access/request_trail.h"
#include "core/access/signer_role.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::api::views {
namespace {

using adapter::httpapi::JSONObject;

using core::access::kTrailApproval;
using core::access::kTrailCreate;
using core::access::kTrailSession;
using core::ledger::LedgerEntry;

// Bucket widths in seconds, to match the Unix times that FloorTo rounds.
constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

// A value that is absent, not a number or out of range gives the default and is not clamped:
// hours=1000 yields 24, not 720.
int64_t QueryRange(const Request& req, std::string_view name, int64_t lo, int64_t hi, int64_t def) {
  auto v = base::ParseInt64(req.Query(name));
  if (!v || *v < lo || *v > hi) return def;
  return *v;
}
int64_t ParseHours(const Request& req) { return QueryRange(req, "hours", 1, 720, 24); }

// Integer division rounding towards minus infinity.
int64_t FloorTo(int64_t v, int64_t width) {
  // C++ division rounds towards zero, so negative values with a remainder need one step down. With
  // width 60, 125 gives 120, and -1 gives quotient 0, then -1, hence -60. The width must be
  // positive.
  int64_t q = v / width;
  if (v % width != 0 && v < 0) --q;
  return q * width;
}

enum class Kind { kApproved, kDenied, kFailed, kNone };
// "signed" is the word AnalyticsWindow::Outcome gives for later entries of a request the engine no
// longer holds. A word not listed here becomes kNone, which adds to totals but to none of the
// three outcomes, so a total can exceed their sum.
Kind Classify(std::string_view outcome) {
  if (outcome == "approved" || outcome == "signed") return Kind::kApproved;
  if (outcome == "denied") return Kind::kDenied;
  if (outcome == "expired" || outcome == "failed") return Kind::kFailed;
  return Kind::kNone;
}

// The id names the rule, device or signer concerned. It is empty for alerts about a count or the
// whole system, and is then left out of the JSON.
struct Alert {
  std::string level;
  std::string type;
  std::string message;
  std::string id;
};
void WriteJSON(json::Writer& w, const Alert& a) {
  w.BeginObject();
  w.Field("level", a.level);
  w.Field("type", a.type);
  w.Field("message", a.message);
  w.FieldOmitEmpty("id", a.id);
  w.EndObject();
}

// Covers the time from start up to, but not including, the next bucket's start. The total also
// takes in entries whose outcome is still open.
struct Bucket {
  int64_t start = 0;  // Unix seconds
  int64_t approved = 0, denied = 0, failed = 0, total = 0;
};
void WriteJSON(json::Writer& w, const Bucket& b) {
  w.BeginObject();
  w.Field("time", Time::FromUnix(b.start).UTC().RFC3339());
  w.Field("approved", b.approved);
  w.Field("denied", b.denied);
  w.Field("failed", b.failed);
  w.Field("total", b.total);
  w.EndObject();
}

struct ReqStat {
  std::string device_id, name;
  int64_t request_count = 0, approved = 0, denied = 0;
};
void WriteJSON(json::Writer& w, const ReqStat& r) {
  w.BeginObject();
  w.Field("device_id", r.device_id);
  w.Field("name", r.name);
  w.Field("request_count", r.request_count);
  w.Field("approved", r.approved);
  w.Field("denied", r.denied);
  w.EndObject();
}
// The set holds the distinct requester ids seen for the host; only its size is written out.
struct TgtStat {
  std::string hostname;
  int64_t access_count = 0;
  std::unordered_set<std::string> devices;
};
void WriteJSON(json::Writer& w, const TgtStat& t) {
  w.BeginObject();
  w.Field("hostname", t.hostname);
  w.Field("access_count", t.access_count);
  w.Field("unique_devices", static_cast<int64_t>(t.devices.size()));
  w.EndObject();
}
// Counts signatures, not requests: a request whose entries carry an approver's signature twice
// counts twice.
struct AprStat {
  std::string signer_id, name;
  int64_t approval_count = 0;
};
void WriteJSON(json::Writer& w, const AprStat& a) {
  w.BeginObject();
  w.Field("signer_id", a.signer_id);
  w.Field("name", a.name);
  w.Field("approval_count", a.approval_count);
  w.Field("denial_count", int64_t{0});  // no entry records a denial per approver
  w.EndObject();
}

// Rows keyed by id, in order of first sight.
template <class Row>
class Tally {
 public:
  // The returned reference holds only until the next At on the same tally, since adding a row may
  // move them all. A new row comes back blank with `created` set, and the caller must fill in its
  // id and name.
  Row& At(const std::string& key, bool& created) {
    auto [it, fresh] = index_.try_emplace(key, rows_.size());
    created = fresh;
    if (fresh) rows_.emplace_back();
    return rows_[it->second];
  }
  // Highest first, ties in order of first sight; at most `limit`.
  template <class Count>
  std::vector<Row> Top(Count count, int64_t limit) {
    // With counts 3, 5, 3 and a limit of 2, the result is the 5 and then the first 3. The limit
    // must not be negative, as it is cast to an unsigned size.
    std::stable_sort(rows_.begin(), rows_.end(), [&](const Row& a, const Row& b) { return count(a) > count(b); });
    if (static_cast<int64_t>(rows_.size()) > limit) rows_.resize(static_cast<size_t>(limit));
    // Sorting has made the stored positions wrong and the rows are moved out, so Top is the last
    // call on a tally.
    index_.clear();
    return std::move(rows_);
  }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<Row> rows_;
};

}  // namespace

// The window's "session" entries with the outcome of each: the engine's
// status while it holds the request; once it does not, what the ledger tells
// of how it ended (the decisions of the same window included).
class AnalyticsWindow {
 public:
  AnalyticsWindow(port::AuditLog& audit, port::Approvals& engine, Time from, Time to)
      : audit_(audit), engine_(engine), from_(from), to_(to) {
    auto got = audit_.QueryByResourceTypeAndTimeRange(kTrailSession, from, to);
    if (got) entries_ = std::move(*got);  // a failed query counts as no entries
    // All entries are noted before any outcome is asked for, so the result for a create entry can
    // draw on later entries of the same request.
    for (const auto& e : entries_) finished_.Note(e, false);
  }
  const std::vector<LedgerEntry>& entries() const { return entries_; }

  // The outcome word and whether the engine still holds the request.
  std::pair<std::string, bool> Outcome(const LedgerEntry& e) {
    // The engine's word wins while it holds the request. An error and an empty result both fall
    // through to the ledger. There, an entry other than the create is taken as "signed" without
    // further reading, and only a create entry needs the decisions.
    if (auto r = engine_.GetRequest(e.ResourceID); r && *r) return {(*r)->GetStatus(), true};
    if (e.Action != kTrailCreate) return {"signed", false};
    LoadDecisions();
    return {finished_.Outcome(e.ResourceID).Status, false};
  }

 private:
  // The decisions are read only when a finished request asks for them.
  void LoadDecisions() {
    if (decisions_loaded_) return;
    // Set before the query, so a failed one is not repeated for every entry; outcomes then rest on
    // the session entries alone.
    decisions_loaded_ = true;
    if (auto got = audit_.QueryByResourceTypeAndTimeRange(kTrailApproval, from_, to_); got) {
      for (const auto& e : *got) finished_.Note(e, false);
    }
  }

  port::AuditLog& audit_;
  port::Approvals& engine_;
  // Kept so that the delayed query for decisions covers the same span as the one for session
  // entries.
  Time from_, to_;
  std::vector<LedgerEntry> entries_;
  core::access::RequestOutcomes finished_;
  bool decisions_loaded_ = false;
};

// The hours parameter limits only the approval outcomes. Pending requests, signers, devices,
// servers, rules and the ledger count describe the present state, so approvals.pending need not
// fit the window's total.
Response API::AnalyticsSummary(Request& req) {
  // A value here is the finished refusal. It is returned before any figures are gathered, and the
  // other handlers below start the same way.
  if (auto refused = api::common::RequireAdmin(req, deps_.signers)) return std::move(*refused);
  const int64_t hours = ParseHours(req);
  const Time now = deps_.clock.Now().UTC();
  AnalyticsWindow window(deps_.audit, deps_.approvals, now.Add(Duration::Hours(-hours)), now);

  int64_t total = 0, approved = 0, denied = 0, failed = 0;
  for (const auto& e : window.entries()) {
    // A request can leave several session entries, so only its create entry is counted and each
    // request adds one to the total.
    if (e.Action != kTrailCreate) continue;
    ++total;
    switch (Classify(window.Outcome(e).first)) {
      case Kind::kApproved:
        ++approved;
        break;
      case Kind::kDenied:
        ++denied;
        break;
      case Kind::kFailed:
        ++failed;
        break;
      case Kind::kNone:
        break;
    }
  }
  // A failed count shows as 0 instead of failing the summary; the ledger count below does the
  // same.
  int64_t pending = 0;
  if (auto n = deps_.approvals.PendingCount()) pending = *n;
  JSONObject approvals;
  approvals.Set("total", total);
  approvals.Set("approved", approved);
  approvals.Set("denied", denied);
  approvals.Set("failed", failed);
  approvals.Set("pending", pending);

  int64_t s_total = 0, s_approved = 0, s_no_cert = 0;
  // The four roles are seeded so that they appear with 0 when nobody holds them. Any other role
  // found on a record gets its own key.
  std::map<std::string, int64_t> by_role = {{"root", 0}, {"super_admin", 0}, {"admin", 0}, {"user", 0}};
  for (const auto& s : deps_.signers.List()) {
    ++s_total;
    if (s->Approved) ++s_approved;
    // Includes signers still waiting for approval, whereas the risk alert on missing certs looks
    // at approved ones only.
    if (s->IdentityCert.empty()) ++s_no_cert;
    ++by_role[s->Role];
  }
  JSONObject signers;
  signers.Set("total", s_total);
  signers.Set("approved", s_approved);
  signers.Set("pending", s_total - s_approved);
  signers.Set("no_cert", s_no_cert);
  signers.Set("by_role", by_role);

  int64_t d_total = 0, d_approved = 0;
  for (const auto& d : deps_.devices.List()) {
    ++d_total;
    if (d->Approved) ++d_approved;
  }
  JSONObject devices;
  devices.Set("total", d_total);
  devices.Set("approved", d_approved);
  devices.Set("pending", d_total - d_approved);

  JSONObject servers;
  servers.Set("total", static_cast<int64_t>(deps_.servers.ListServers().size()));
  servers.Set("groups", static_cast<int64_t>(deps_.servers.ListGroups().size()));

  int64_t r_total = 0, wildcard = 0;
  for (const auto& r : deps_.rules.Rules()) {
    ++r_total;
    // A rule counts once, however many other devices it lists beside the wildcard.
    if (std::find(r->DeviceIDs.begin(), r->DeviceIDs.end(), "*") != r->DeviceIDs.end()) ++wildcard;
  }
  JSONObject rules;
  rules.Set("total", r_total);
  rules.Set("wildcard_device", wildcard);

  int64_t ledger_entries = 0;
  if (auto n = deps_.audit.Count()) ledger_entries = *n;
  JSONObject system;
  system.Set("ca_connected", deps_.ca.IsConnected());
  system.Set("ledger_entries", ledger_entries);
  system.Set("freeze_state", std::string("unfrozen"));  // the route is closed while frozen

  JSONObject o;
  o.Set("period_hours", hours);
  o.Set("approvals", approvals);
  o.Set("signers", signers);
  o.Set("devices", devices);
  o.Set("servers", servers);
  o.Set("rules", rules);
  o.Set("system", system);
  return adapter::httpapi::WriteJSON(200, o);
}

// Counts every session entry, not only creates, so one request can add to several buckets. Each
// entry is put under its own time but classed by the request's outcome as known now.
Response API::AnalyticsApprovalTimeline(Request& req) {
  if (auto refused = api::common::RequireAdmin(req, deps_.signers)) return std::move(*refused);
  const int64_t hours = ParseHours(req);
  const std::string& b = req.Query("bucket");
  // Anything other than "day" or "minute", including no value, means hours.
  const int64_t width = b == "day" ? kDay : b == "minute" ? kMinute : kHour;
  const Time now = deps_.clock.Now().UTC();
  const Time from = now.Add(Duration::Hours(-hours));
  AnalyticsWindow window(deps_.audit, deps_.approvals, from, now);

  // Every bucket starting before now, from the one holding the window's start.
  std::vector<Bucket> buckets;
  // With hours=1 at 10:20 the window starts at 09:20 and the first bucket at 09:00, giving two
  // buckets, 09:00 and 10:00. The first one is only partly covered, as entries before 09:20 are
  // not queried.
  const int64_t first = FloorTo(from.Unix(), width);
  // Empty buckets are kept, so the series has no gaps. The longest is 720 hours by the minute:
  // 43200 buckets, plus one when the window does not start on a full minute.
  for (int64_t t = first; Time::FromUnix(t).Before(now); t += width) buckets.push_back(Bucket{t});
  for (const auto& e : window.entries()) {
    const int64_t start = FloorTo(e.CATimestamp.Unix(), width);
    // Must come before the cast below, where a negative difference would turn into a huge index.
    if (start < first) continue;
    const size_t i = static_cast<size_t>((start - first) / width);
    // Drops an entry that starts a bucket not made above, for example one stamped exactly now when
    // now falls on a bucket boundary.
    if (i >= buckets.size()) continue;
    Bucket& bk = buckets[i];
    ++bk.total;
    switch (Classify(window.Outcome(e).first)) {
      case Kind::kApproved:
        ++bk.approved;
        break;
      case Kind::kDenied:
        ++bk.denied;
        break;
      case Kind::kFailed:
        ++bk.failed;
        break;
      case Kind::kNone:
        break;
    }
  }
  JSONObject o;
  o.Set("buckets", buckets);
  return adapter::httpapi::WriteJSON(200, o);
}

// Alerts appear in the order of the checks, not sorted by level. Some checks add one alert per
// record and others a single alert with a count. Apart from the denial check at the end, all go by
// the present state of the registries and the CA.
Response API::AnalyticsRiskAlerts(Request& req) {
  if (auto refused = api::common::RequireAdmin(req, deps_.signers)) return std::move(*refused);
  const Time now = deps_.clock.Now();
  std::vector<Alert> alerts;

  if (!deps_.ca.IsConnected()) {
    alerts.push_back(
        {"critical", "ca_disconnected", "CA Service is disconnected — certificate signing unavailable", ""});
  }
  for (const auto& r : deps_.rules.Rules()) {
    if (std::find(r->DeviceIDs.begin(), r->DeviceIDs.end(), "*") == r->DeviceIDs.end()) continue;
    alerts.push_back({"high", "wildcard_rule", StrCat("Rule '", r->Name, "' allows any device (wildcard)"), r->ID});
  }
  // Read once and shared by the checks below, so they all judge the same lists.
  const std::vector<port::SignerPtr> signers = deps_.signers.List();
  const std::vector<port::DevicePtr> devices = deps_.devices.List();

  int64_t no_cert = 0, unverified = 0, stuck = 0;
  const Time day_ago = now.Add(Duration::Hours(-24));
  for (const auto& s : signers) {
    // The first two tests exclude each other, so an approved signer adds to at most one of them.
    // The third is independent and also covers signers not yet approved.
    if (s->Approved && s->IdentityCert.empty()) ++no_cert;
    if (s->Approved && !s->IdentityCert.empty() && !s->IdentityCertVerified) ++unverified;
    if (!s->PendingIdentityCert.empty() && s->PendingIdentityCertAt && s->PendingIdentityCertAt->Before(day_ago)) {
      ++stuck;
    }
  }
  if (no_cert > 0) {
    alerts.push_back(
        {"medium", "no_identity_cert", StrCat(no_cert, " approved signer(s) have no PKI identity cert"), ""});
  }
  if (unverified > 0) {
    alerts.push_back({"medium", "identity_cert_unverified",
                      StrCat(unverified, " approved signer(s) carry an identity cert no CA has confirmed"), ""});
  }
  if (stuck > 0) {
    alerts.push_back({"low", "identity_cert_stuck_pending",
                      StrCat(stuck, " signer(s) have had an unconfirmed cert waiting over 24h"), ""});
  }
  const Time week_ago = now.Add(Duration::Hours(-24 * 7));
  for (const auto& d : devices) {
    if (d->Approved && d->LastSeen.Before(week_ago)) {
      alerts.push_back({"low", "inactive_device", StrCat("Device '", d->Name, "' not seen in 7+ days"), d->DeviceID});
    }
  }
  for (const auto& s : signers) {
    if (s->Approved && s->LastSeen.Before(week_ago)) {
      alerts.push_back({"low", "inactive_signer", StrCat("Signer '", s->Name, "' not seen in 7+ days"), s->SignerID});
    }
  }
  // A lifetime of zero or less falls back to 24 hours. The same value goes into the expiry calls
  // below, so threshold and message agree.
  const Duration ttl = cfg_.SignerEnrollTTL > Duration() ? cfg_.SignerEnrollTTL : Duration::Hours(24);
  // Pending signers are reported once half their lifetime is gone: with 24 hours, those registered
  // more than 12 hours ago.
  const Time half = now.Add(Duration::Nanoseconds(-(ttl.Nanoseconds() / 2)));
  for (const auto& s : signers) {
    if (s->Approved || !s->RegisteredAt.Before(half)) continue;
    std::string msg =
        s->EnrollExpired(now, ttl)
            ? StrCat("Signer '", s->Name, "' registration expired — it must register again to be approvable")
            : StrCat("Signer '", s->Name, "' pending approval — request lapses ", s->EnrollExpiresAt(ttl).RFC3339());
    alerts.push_back({"medium", "stale_pending_signer", std::move(msg), s->SignerID});
  }
  for (const auto& d : devices) {
    // Devices are measured against a fixed 24 hours here, not against the signers' enrolment
    // lifetime.
    if (d->Approved || !d->EnrolledAt.Before(day_ago)) continue;
    alerts.push_back({"medium", "stale_pending_device", StrCat("Device '", d->Name, "' pending approval for 24+ hours"),
                      d->DeviceID});
  }
  // Entries, not requests, and only of requests the engine still holds.
  const Time utc = now.UTC();
  AnalyticsWindow hour(deps_.audit, deps_.approvals, utc.Add(Duration::Hours(-1)), utc);
  int64_t denials = 0;
  for (const auto& e : hour.entries()) {
    // Asks the engine directly instead of using Outcome, which would bring in results from the
    // ledger for requests no longer held.
    auto r = deps_.approvals.GetRequest(e.ResourceID);
    if (r && *r && (*r)->GetStatus() == "denied") ++denials;
  }
  // Five is enough to raise it. As entries are counted, two denied requests with three and two
  // entries in the hour reach it.
  if (denials >= 5) alerts.push_back({"high", "denial_spike", StrCat(denials, " denials in the last hour"), ""});

  JSONObject o;
  o.Set("alerts", alerts);
  return adapter::httpapi::WriteJSON(200, o);
}

// Fills three rankings in one pass over the window's entries, then sorts and cuts each at the end.
// The limit, 10 by default and at most 50, applies to each list separately.
Response API::AnalyticsTopAccess(Request& req) {
  if (auto refused = api::common::RequireAdmin(req, deps_.signers)) return std::move(*refused);
  const int64_t hours = ParseHours(req);
  const int64_t limit = QueryRange(req, "limit", 1, 50, 10);
  const Time now = deps_.clock.Now().UTC();
  AnalyticsWindow window(deps_.audit, deps_.approvals, now.Add(Duration::Hours(-hours)), now);

  Tally<ReqStat> requesters;
  Tally<TgtStat> targets;
  Tally<AprStat> approvers;
  for (const auto& e : window.entries()) {
    const std::string outcome = window.Outcome(e).first;
    bool created = false;
    ReqStat& r = requesters.At(e.ActorKeyID, created);
    // Names are looked up only on first sight of an id, first among devices, then among signers,
    // with the id itself as the last resort.
    if (created) {
      r.device_id = e.ActorKeyID;
      if (auto d = deps_.devices.Get(e.ActorKeyID)) {
        r.name = d->Name;
      } else if (auto s = deps_.signers.Get(e.ActorKeyID)) {
        r.name = s->Name;
      } else {
        r.name = e.ActorKeyID;
      }
    }
    // Only create entries count as requests, while the outcomes below are counted for every entry.
    // A request with a create and one later entry, both approved, gives request_count 1 and
    // approved 2.
    if (e.Action == kTrailCreate) ++r.request_count;
    switch (Classify(outcome)) {
      case Kind::kApproved:
        ++r.approved;
        break;
      case Kind::kDenied:
        ++r.denied;
        break;
      default:
        break;
    }
    // Entries without a target host are left out of this ranking only. Three entries by one
    // requester for the same host give access_count 3 and one unique device.
    if (const std::string host = core::access::ReadSessionEntry(e).TargetHost; !host.empty()) {
      TgtStat& t = targets.At(host, created);
      if (created) t.hostname = host;
      ++t.access_count;
      t.devices.insert(e.ActorKeyID);
    }
    for (const auto& sig : e.Signatures) {
      // The requester's own signature is not an approval. The fingerprint serves as the signer id,
      // both for the row and for the name lookup.
      if (sig.CertFingerprint == e.ActorKeyID) continue;
      AprStat& a = approvers.At(sig.CertFingerprint, created);
      if (created) {
        a.signer_id = sig.CertFingerprint;
        auto s = deps_.signers.Get(sig.CertFingerprint);
        a.name = s ? s->Name : sig.CertFingerprint;
      }
      ++a.approval_count;
    }
  }
  JSONObject o;
  // A requester seen only through later entries has request_count 0 and sorts last, but is still
  // listed if the limit leaves room.
  o.Set("top_requesters", requesters.Top([](const ReqStat& r) { return r.request_count; }, limit));
  o.Set("top_targets", targets.Top([](const TgtStat& t) { return t.access_count; }, limit));
  o.Set("top_approvers", approvers.Top([](const AprStat& a) { return a.approval_count; }, limit));
  return adapter::httpapi::WriteJSON(200, o);
}

}  // namespace kovrin::api::views
