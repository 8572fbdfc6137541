// The ledger views of the client and phone API: the admin log, the approval
// log (every certificate request with how it ended and, while the engine
// holds it, its live chain) and the full chain check.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "adapter/httpapi/common.h"
#include "api/common/request.h"
#include "api/views/api.h"
#include "base/strings.h"
#include "core/access/request_trail.h"
#include "core/access/signer_role.h"
#include "core/ledger/entry.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::api::views {
namespace {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using core::access::kTrailApproval;
using core::access::kTrailCreate;
using core::access::kTrailFailed;
using core::access::kTrailSession;
using core::access::RequestDecision;
using core::ledger::LedgerEntry;

// A decimal integer (optional sign) within [lo, hi]; anything else is `def`.
int64_t QueryInt(const Request& req, std::string_view name, int64_t lo, int64_t hi, int64_t def) {
  // An out-of-range value is not clamped: in the admin log limit=600 gives the default 50, not the
  // maximum 500, and limit=0 gives 50 as well.
  auto v = base::ParseInt64(req.Query(name));
  if (!v || *v < lo || *v > hi) return def;
  return *v;
}

// One ledger entry as the admin log shows it.
struct LogEntry {
  // Borrowed: the entry must stay in place until the view has been written.
  const LedgerEntry* e;
};
void WriteJSON(json::Writer& w, const LogEntry& l) {
  const LedgerEntry& e = *l.e;
  w.BeginObject();
  w.Field("sequence", e.Sequence);
  w.Field("action", e.Action);
  w.Field("resource_type", e.ResourceType);
  w.Field("resource_id", e.ResourceID);
  w.Field("actor_key_id", e.ActorKeyID);
  w.Field("actor_role", e.ActorRole);
  w.FieldOmitEmpty("payload", e.Payload);
  w.Field("timestamp", e.CATimestamp.UTC().RFC3339());
  w.EndObject();
}

// One step of an approval chain: from the ledger's decisions (step and name
// as the payload held them) or from the live request's view.
struct StepRow {
  json::Value step;
  std::string signer_id;
  json::Value signer_name;
  std::string state;
  std::optional<Time> decided_at;
};
void WriteJSON(json::Writer& w, const StepRow& s) {
  w.BeginObject();
  w.FieldOmitEmpty("decided_at", s.decided_at);
  w.Field("signer_id", s.signer_id);
  w.Key("signer_name");
  json::WriteValue(w, s.signer_name);
  w.Field("state", s.state);
  w.Key("step");
  json::WriteValue(w, s.step);
  w.EndObject();
}
// The sort key of a step. A step that is not a number counts as 0 and so sorts ahead of step 1,
// while the row still shows the value as stored.
double StepNumber(const json::Value& v) { return v.is_number() ? v.get<double>() : 0.0; }

// One certificate request as the approval log shows it.
struct ApprovalRow {
  std::string request_id;
  std::string action;
  std::string device_name;
  std::string device_id;
  std::string target_host;
  std::string principal;
  std::string status;
  std::string denied_reason;
  std::string timestamp;
  std::string payload;
  std::string target_name;
  std::string device_hostname;
  std::string source_ip;
  std::optional<Time> created_at;
  std::optional<Time> expires_at;
  std::vector<StepRow> chain;
};
void WriteJSON(json::Writer& w, const ApprovalRow& r) {
  w.BeginObject();
  w.Field("request_id", r.request_id);
  w.Field("action", r.action);
  w.Field("device_name", r.device_name);
  w.Field("device_id", r.device_id);
  w.Field("target_host", r.target_host);
  w.Field("principal", r.principal);
  w.Field("status", r.status);
  w.FieldOmitEmpty("denied_reason", r.denied_reason);
  w.Field("timestamp", r.timestamp);
  w.FieldOmitEmpty("payload", r.payload);
  w.FieldOmitEmpty("target_name", r.target_name);
  w.FieldOmitEmpty("device_hostname", r.device_hostname);
  w.FieldOmitEmpty("source_ip", r.source_ip);
  w.FieldOmitEmpty("created_at", r.created_at);
  w.FieldOmitEmpty("expires_at", r.expires_at);
  if (!r.chain.empty()) w.FieldArray("chain", r.chain);
  w.EndObject();
}

// The states in which a live request is shown to every admin; in any other state ApprovalLogs
// shows it only to signers named in its chain.
bool IsComplete(std::string_view status) { return status == "approved" || status == "denied" || status == "expired"; }

}  // namespace

// Lists recent ledger entries for an admin, either those of one resource type through the log's
// own query or, with no filter, the newest ones read one by one by sequence. The total counts the
// whole ledger or the whole type, not just the entries returned. A failed count shows as 0,
// whereas a failed type query ends the call with 500.
Response API::AdminLogs(Request& req) {
  auto caller = api::common::Actor(req, deps_.signers);
  if (!caller) return ErrorJSON(401, "authentication required");
  if (!core::access::IsAdmin(*caller)) return ErrorJSON(403, "admin role required");
  const int64_t limit = QueryInt(req, "limit", 1, 500, 50);
  int64_t total = 0;
  std::vector<LedgerEntry> entries;
  port::AuditLog& audit = deps_.audit;
  const std::string& type = req.Query("resource_type");
  if (!type.empty()) {
    auto n = audit.CountByResourceType(type);
    total = n ? *n : 0;
    auto got = audit.QueryRecentByResourceType(type, limit);
    if (!got) return ErrorJSON(500, "ledger query failed");
    entries = std::move(*got);
  } else {
    auto n = audit.Count();
    total = n ? *n : 0;
    // The lowest sequence to read, never below 1. With 120 entries and a limit of 50 it is 71, so
    // 120 down to 71 are read; with 30 entries it is 1. An empty ledger also gives 1, the reserve
    // comes to 0 and the loop does not run.
    const int64_t lowest = std::max<int64_t>(total - limit + 1, 1);
    entries.reserve(static_cast<size_t>(std::max<int64_t>(total - lowest + 1, 0)));
    for (int64_t seq = total; seq >= lowest; --seq) {
      auto e = audit.GetBySequence(seq);
      if (!e || !*e) continue;  // a failed read is left out
      entries.push_back(std::move(**e));
    }
  }
  // Built only after entries is complete, because the view points into that vector and a later
  // push_back could move its elements.
  std::vector<LogEntry> view;
  view.reserve(entries.size());
  for (const auto& e : entries) view.push_back(LogEntry{&e});
  JSONObject o;
  o.Set("total", total);
  o.Set("entries", view);
  return adapter::httpapi::WriteJSON(200, o);
}

// Builds one row per session entry in a single walk from the newest entry to older ones. Going
// backwards means that the decisions and the outcome written after an entry have already been
// collected in decisions and finished when its row is built. What the engine still holds takes
// precedence over what the ledger tells.
Response API::ApprovalLogs(Request& req) {
  auto caller = api::common::Actor(req, deps_.signers);
  if (!caller) return ErrorJSON(401, "authentication required");
  if (!core::access::IsAdmin(*caller)) return ErrorJSON(403, "admin role required");
  const int64_t limit = QueryInt(req, "limit", 1, 500, 100);
  std::vector<ApprovalRow> rows;
  port::AuditLog& audit = deps_.audit;
  auto count = audit.Count();
  const int64_t n = count ? *count : 0;
  // Approval entries and other types yield no row, so up to three entries are read per row wanted.
  // With 1000 entries and a limit of 100 the walk stops at 701, and it may return fewer than 100
  // rows.
  const int64_t lowest = std::max<int64_t>(n - 3 * limit + 1, 1);
  // Approval steps by request id, gathered newest first, for the older session entries the walk
  // has yet to reach.
  std::unordered_map<std::string, std::vector<StepRow>> decisions;
  core::access::RequestOutcomes finished;
  for (int64_t seq = n; seq >= lowest && static_cast<int64_t>(rows.size()) < limit; --seq) {
    auto got = audit.GetBySequence(seq);
    if (!got || !*got) continue;
    const LedgerEntry& e = **got;
    if (e.ResourceType == kTrailApproval) {
      // The step and the name are shown as stored, whatever their type; the
      // decision is read as the trail's record.
      auto p = e.Payload.empty() ? Result<json::Value>(Error("empty")) : json::Parse(e.Payload);
      // An unreadable decision is dropped whole: it adds neither a step nor an outcome.
      if (!p || !p->is_object()) continue;
      RequestDecision d;
      json::ObjectReader r(*p);
      ReadJSON(r, d);
      StepRow s;
      if (auto it = p->find("step"); it != p->end()) s.step = *it;
      if (auto it = p->find("signer_name"); it != p->end()) s.signer_name = *it;
      s.signer_id = e.ActorKeyID;
      // Two states only: whatever the record does not call a deny counts as approved.
      s.state = d.IsDeny() ? "denied" : "approved";
      s.decided_at = e.CATimestamp;
      decisions[e.ResourceID].push_back(std::move(s));
      finished.Note(e, true);
      continue;
    }
    if (e.ResourceType != kTrailSession) continue;

    core::access::SessionEntryFacts facts = core::access::ReadSessionEntry(e);
    std::string principal = std::move(facts.Principal);
    const std::string& target_host = facts.TargetHost;
    const std::string& error = facts.Error;
    const std::string& device_key = facts.DeviceKey;
    std::string name;
    // A device is looked up before a signer, and its hostname stands in for an empty name. When
    // neither lookup gives a name, the row shows the key id itself.
    if (auto d = deps_.devices.Get(device_key)) {
      name = d->Name.empty() ? d->Hostname : d->Name;
    } else if (auto s = deps_.signers.Get(device_key)) {
      name = s->Name;
    }

    // A first status taken from the entry's action alone. The live request's status replaces it
    // below, or, for a create entry the engine no longer holds, the outcome noted from newer
    // entries.
    std::string status;
    std::string denied_reason;
    if (e.Action == kTrailFailed) {
      status = "failed";
      denied_reason = error;
    } else if (e.Action == kTrailCreate) {
      status = "signed";
    } else {
      status = e.Action;
    }

    port::RequestPtr live;
    // A failed lookup leaves live null, and the row is then told from the ledger alone.
    if (auto r = deps_.approvals.GetRequest(e.ResourceID); r) live = *r;
    if (live) {
      const std::string live_status = live->GetStatus();
      if (!IsComplete(live_status)) {
        // A request still being decided is shown only to its own approvers.
        bool in_chain = false;
        // A live request without a rule has no chain to match, so while undecided it is shown to
        // nobody.
        if (live->Rule) {
          for (const auto& step : live->Rule->ApprovalChain) in_chain = in_chain || step.SignerID == caller->SignerID;
        }
        // The hidden entry uses up none of the limit, but it is still noted so that finished
        // follows each session entry walked.
        if (!in_chain) {
          finished.Note(e, true);
          continue;
        }
      }
      status = live_status;
      // An empty reason on the live request keeps the error taken from a failed entry.
      if (!live->DeniedReason.empty()) denied_reason = live->DeniedReason;
    } else if (e.Action == kTrailCreate) {
      // Only newer entries count here, since this one is noted after its row is built.
      core::access::RequestOutcome f = finished.Outcome(e.ResourceID);
      status = std::move(f.Status);
      denied_reason = std::move(f.Reason);
    }

    ApprovalRow row;
    row.request_id = e.ResourceID;
    row.action = e.Action;
    row.device_name = name.empty() ? device_key : name;
    row.device_id = device_key;
    row.target_host = target_host;
    row.principal = std::move(principal);
    row.status = std::move(status);
    row.denied_reason = std::move(denied_reason);
    row.timestamp = e.CATimestamp.UTC().RFC3339();
    row.payload = e.Payload;
    if (!target_host.empty()) {
      if (auto srv = deps_.servers.FindServerByHostname(target_host)) row.target_name = srv->Name;
    }
    if (live) {
      // Asked for separately from GetRequest, so the view can be missing although live is set; the
      // chain then comes from the ledger's decisions.
      if (auto v = deps_.approvals.RequestView(e.ResourceID); v && *v) {
        const port::ApprovalRequestView& view = **v;
        row.device_hostname = view.DeviceHostname;
        row.source_ip = view.SourceIP;
        // A zero time stays unset, and the field is left out of the answer.
        if (!view.CreatedAt.IsZero()) row.created_at = view.CreatedAt;
        if (!view.ExpiresAt.IsZero()) row.expires_at = view.ExpiresAt;
        for (const auto& c : view.Chain) {
          row.chain.push_back(
              StepRow{json::Value(c.Step), c.SignerID, json::Value(c.SignerName), c.State, c.DecidedAt});
        }
        // Tests the row's field because the local principal has been moved from by now.
        if (row.principal.empty()) row.principal = view.TargetUser;
      }
    }
    if (row.chain.empty()) {
      if (auto it = decisions.find(e.ResourceID); it != decisions.end()) {
        // Copied, not moved: an older session entry of the same request may need the same steps.
        // They were gathered newest first, so decisions on steps 2 and 1 arrive as 2, 1 and are
        // sorted to 1, 2; equal steps stay newest first.
        row.chain = it->second;
        std::stable_sort(row.chain.begin(), row.chain.end(),
                         [](const StepRow& a, const StepRow& b) { return StepNumber(a.step) < StepNumber(b.step); });
        // For a request the engine no longer holds, one recorded denial outweighs the signed
        // status.
        if (!live && row.status == "signed") {
          for (const auto& s : row.chain) {
            if (s.state == "denied") row.status = "denied";
          }
        }
      }
    }
    rows.push_back(std::move(row));
    finished.Note(e, true);
  }
  JSONObject o;
  // The number of rows returned, unlike the admin log's total.
  o.Set("total", static_cast<int64_t>(rows.size()));
  o.Set("logs", rows);
  return adapter::httpapi::WriteJSON(200, o);
}

// Answers 200 for an intact chain, 409 for a break and 503 when the walk could not read the
// ledger. The walk may be one that another caller started, in which case this task waits for its
// result.
Response API::ValidateLedger(Request& req) {
  const Status st = ledger_check_.Run(deps_.audit);
  JSONObject o;
  if (!st) {
    // Null when the error is of another kind, which is what tells a failed read from a broken
    // chain.
    const core::ledger::ValidationError* broken = st.error().As<core::ledger::ValidationError>();
    o.Set("valid", false);
    if (broken == nullptr) {
      // A walk that could not read the ledger found no break: saying 409
      // would read as tampering. Anyone may call this route, and the driver's
      // text names the database's address, so it goes to the log alone.
      api::common::Clog(req, deps_.logger, "ledger")
          .Error("ledger_validate_read_failed", {{"error", st.error().message()}});
      o.Set("error", "ledger could not be read; the chain was not checked");
      return adapter::httpapi::WriteJSON(503, o);
    }
    // The break's own text, whatever context was put around it.
    o.Set("error", core::ledger::NewValidationError(broken->Sequence, broken->Message).message());
    int64_t count = 0;
    if (auto n = deps_.audit.Count()) count = *n;
    o.Set("entries", count);
    return adapter::httpapi::WriteJSON(409, o);
  }
  // Counted after the walk, so entries appended meanwhile may be included; a failed count shows as
  // 0 and leaves the verdict as it is.
  int64_t count = 0;
  if (auto n = deps_.audit.Count()) count = *n;
  o.Set("valid", true);
  o.Set("entries", count);
  return adapter::httpapi::WriteJSON(200, o);
}

}  // namespace kovrin::api::views
