// The operator views of the client and phone API: the freeze switches, the
// two ledger views, the diagnostic report store, the full chain check, the
// server information a CA service is connected with, and health.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "adapter/httpapi/common.h"
#include "api/native/api.h"
#include "api/common/error_status.h"
#include "api/common/body.h"
#include "base/strings.h"
#include "core/access/request_trail.h"
#include "core/access/signer_role.h"
#include "json/reader.h"
#include "json/writer.h"
#include "port/logged_audit.h"

namespace kovrin::api::native {
namespace {

using core::access::kTrailApproval;
using core::access::kTrailCreate;
using core::access::kTrailFailed;
using core::access::kTrailSession;
using core::access::RequestDecision;
using core::ledger::LedgerEntry;

// A diagnostic report is stored whole in the append-only ledger by any
// approved signer, so its size is bounded.
constexpr size_t kMaxReportBytes = 64 * 1024;

// Gate for Freeze and ServerInfo. Unfreeze asks CanUnfreeze instead, because the role needed there
// depends on the kind of freeze.
bool IsSuperRole(const core::signer::SignerRecord& s) { return core::access::RoleOf(s).IsSuperAdminOrAbove(); }

// A decimal integer (optional sign) within [lo, hi]; anything else is `def`.
int64_t QueryInt(const Request& req, std::string_view name, int64_t lo, int64_t hi, int64_t def) {
  auto v = base::ParseInt64(req.Query(name));
  // Out of range means the default, not the nearest bound: limit=900 gives 50 in AdminLogs and 100
  // in ApprovalLogs, not 500.
  if (!v || *v < lo || *v > hi) return def;
  return *v;
}

// One ledger entry as the admin log shows it.
struct LogEntry {
  // Borrowed, not owned: the entry must stay in place until the view has been written.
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
  // Kept as raw JSON because a ledger payload may hold any type here; a step stored as the string
  // "2" is shown as a string again.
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
// Sort key for a chain. A step that is missing or not a number counts as 0 and so sorts ahead of
// steps 1, 2 and so on.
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
  // Filled from the live request's view when there is one, otherwise from the decisions found in
  // the ledger. It is left out of the JSON when both give nothing.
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

struct ReasonBody {
  std::string reason;
};
void ReadJSON(json::ObjectReader& r, ReasonBody& b) { r.Field("reason", b.reason); }

struct ReportBody {
  std::string report;
  // Optional, so a report sent without a summary can be told from one with an empty summary; the
  // counts logged for it are then 0.
  std::optional<std::map<std::string, int64_t>> summary;
  std::string client;
  Time timestamp;
};
void ReadJSON(json::ObjectReader& r, ReportBody& b) {
  r.Field("report", b.report);
  r.Field("summary", b.summary);
  r.Field("client", b.client);
  r.Field("timestamp", b.timestamp);
}

// Any status not named here counts as still being decided, which makes ApprovalLogs apply its
// approver check. A new final status must be added here, or its requests are hidden from admins
// outside the chain.
bool IsComplete(std::string_view status) { return status == "approved" || status == "denied" || status == "expired"; }

// The SIEM address without what may carry a credential: userinfo, query and
// fragment. "https://u:p@siem/in?token=x" reads "https://siem/in".
std::string RedactSIEMURL(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    // The authority ends at the first slash, question mark or hash. Cutting there first keeps an
    // "@" in the path from being taken for the end of the userinfo.
    const size_t auth_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, auth_end);
    // The last "@" is used, so a password that itself holds one is dropped whole: "u:p@x@siem"
    // becomes "siem".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.append(authority);
    rest.remove_prefix(auth_end);
  }
  // What is left is the path onwards: "/in?token=x" is cut to "/in". With neither mark present,
  // find_first_of gives npos and min keeps the full length.
  out.append(rest.substr(0, std::min(rest.find_first_of("?#"), rest.size())));
  return out;
}

}  // namespace

// The relay takes precedence: as soon as it reports a non-empty state the route is "relay", even
// when direct push is enabled as well.
std::string API::PushRoute() const {
  if (deps_.relay != nullptr && !deps_.relay->State().empty()) return "relay";
  if (deps_.push != nullptr && deps_.push->Enabled()) return "apns";
  return "off";
}

// With a resource_type the log runs the query; without one the newest entries are read one by one
// by sequence number. The two paths treat errors differently: a failed typed query answers 500,
// while a failed single read only shortens the list.
Response API::AdminLogs(Request& req) {
  auto caller = Actor(req);
  if (!caller) return ErrorJSON(401, "authentication required");
  if (!core::access::IsAdmin(*caller)) return ErrorJSON(403, "admin role required");
  const int64_t limit = QueryInt(req, "limit", 1, 500, 50);
  int64_t total = 0;
  std::vector<LedgerEntry> entries;
  if (deps_.audit != nullptr) {
    port::AuditLog& audit = *deps_.audit;
    const std::string& type = req.Query("resource_type");
    if (!type.empty()) {
      auto n = audit.CountByResourceType(type);
      // The total is informative only on this path: a failed count shows 0, yet the entries are
      // still queried and returned.
      total = n ? *n : 0;
      auto got = audit.QueryRecentByResourceType(type, limit);
      if (!got) return ErrorJSON(500, "ledger query failed");
      entries = std::move(*got);
    } else {
      auto n = audit.Count();
      total = n ? *n : 0;
      // Sequence numbers are taken to run from 1 to the count. With 120 entries and a limit of 50
      // the loop reads 120 down to 71; with 20 entries the bound is held at 1. An empty ledger
      // gives 0 and 1, so the loop does not run.
      const int64_t lowest = std::max<int64_t>(total - limit + 1, 1);
      entries.reserve(static_cast<size_t>(std::max<int64_t>(total - lowest + 1, 0)));
      for (int64_t seq = total; seq >= lowest; --seq) {
        auto e = audit.GetBySequence(seq);
        if (!e || !*e) continue;  // a failed read is left out
        entries.push_back(std::move(**e));
      }
    }
  }
  std::vector<LogEntry> view;
  view.reserve(entries.size());
  // Each view row points into entries, so that vector must not grow or be moved from after this
  // step.
  for (const auto& e : entries) view.push_back(LogEntry{&e});
  JSONObject o;
  o.Set("total", total);
  o.Set("entries", view);
  return adapter::httpapi::WriteJSON(200, o);
}

// Builds one row per session entry by walking the ledger from newest to oldest. A request's
// decisions were appended after the entry that created it, so they are met first and are ready
// when its row is built. Live request data, where it still exists, overrides what the ledger says.
Response API::ApprovalLogs(Request& req) {
  auto caller = Actor(req);
  if (!caller) return ErrorJSON(401, "authentication required");
  if (!core::access::IsAdmin(*caller)) return ErrorJSON(403, "admin role required");
  const int64_t limit = QueryInt(req, "limit", 1, 500, 100);
  std::vector<ApprovalRow> rows;
  if (deps_.audit != nullptr) {
    port::AuditLog& audit = *deps_.audit;
    auto count = audit.Count();
    const int64_t n = count ? *count : 0;
    // Decision entries use up sequence numbers without giving rows, so the scan may look at three
    // entries per wanted row. With 1000 entries and a limit of 100 it covers 1000 down to 701, and
    // may return fewer than 100 rows.
    const int64_t lowest = std::max<int64_t>(n - 3 * limit + 1, 1);
    // Decisions by request id, gathered on the way down and used by the older session entry with
    // the same id. Within one id they stand newest first until sorted.
    std::unordered_map<std::string, std::vector<StepRow>> decisions;
    core::access::RequestOutcomes finished;
    // Ends at whichever comes first, the window's lower bound or enough rows. The downward
    // direction is essential: walking upwards would build rows before their decisions were seen.
    for (int64_t seq = n; seq >= lowest && static_cast<int64_t>(rows.size()) < limit; --seq) {
      auto got = audit.GetBySequence(seq);
      if (!got || !*got) continue;
      const LedgerEntry& e = **got;
      if (e.ResourceType == kTrailApproval) {
        // The step and the name are shown as stored, whatever their type; the
        // decision is read as the trail's record.
        auto p = e.Payload.empty() ? Result<json::Value>(Error("empty")) : json::Parse(e.Payload);
        // A decision whose payload is empty or not a JSON object is passed over entirely: it joins
        // no chain and is not noted in finished.
        if (!p || !p->is_object()) continue;
        RequestDecision d;
        json::ObjectReader r(*p);
        ReadJSON(r, d);
        StepRow s;
        if (auto it = p->find("step"); it != p->end()) s.step = *it;
        if (auto it = p->find("signer_name"); it != p->end()) s.signer_name = *it;
        s.signer_id = e.ActorKeyID;
        // Anything the trail record does not read as a denial is shown as approved.
        s.state = d.IsDeny() ? "denied" : "approved";
        s.decided_at = e.CATimestamp;
        decisions[e.ResourceID].push_back(std::move(s));
        // A decision gives no row of its own; it is noted here so that the older create entry can
        // draw its outcome from it.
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
      // The device store is asked before the signers, so a device's name wins if both hold the
      // key. A device without a name shows its hostname; a key found in neither store is shown as
      // the key itself further down.
      if (auto d = deps_.devices != nullptr ? deps_.devices->Get(device_key) : nullptr) {
        name = d->Name.empty() ? d->Hostname : d->Name;
      } else if (auto s = deps_.signers != nullptr ? deps_.signers->Get(device_key) : nullptr) {
        name = s->Name;
      }

      std::string status;
      std::string denied_reason;
      if (e.Action == kTrailFailed) {
        status = "failed";
        denied_reason = error;
      } else if (e.Action == kTrailCreate) {
        // Provisional: a create entry starts as "signed", then the live request, the noted outcome
        // or a denial in the chain may replace it below.
        status = "signed";
      } else {
        status = e.Action;
      }

      port::RequestPtr live;
      if (deps_.approvals != nullptr) {
        // A failed lookup leaves live null and the row is then built from the ledger alone, just
        // as for a request no longer held.
        if (auto r = deps_.approvals->GetRequest(e.ResourceID); r) live = *r;
      }
      if (live) {
        const std::string live_status = live->GetStatus();
        if (!IsComplete(live_status)) {
          // A request still being decided is shown only to its own approvers.
          bool in_chain = false;
          // A request without a rule has no approvers to match, so while it is open it is shown to
          // nobody.
          if (live->Rule) {
            for (const auto& step : live->Rule->ApprovalChain) in_chain = in_chain || step.SignerID == caller->SignerID;
          }
          if (!in_chain) {
            // The hidden entry is still noted, since older entries of the same request are judged
            // by what came after them. It adds no row, so it does not count towards the limit.
            finished.Note(e, true);
            continue;
          }
        }
        status = live_status;
        if (!live->DeniedReason.empty()) denied_reason = live->DeniedReason;
      } else if (e.Action == kTrailCreate) {
        // The outcome rests only on newer entries, because this one is noted after its row is
        // built. Noting it earlier would let the create entry take part in its own result.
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
      if (deps_.servers != nullptr && !target_host.empty()) {
        if (auto srv = deps_.servers->FindServerByHostname(target_host)) row.target_name = srv->Name;
      }
      if (live) {
        // A second lookup, separate from GetRequest, so it can come back empty although live is
        // set. The row then keeps its ledger fields and falls through to the ledger chain.
        if (auto v = deps_.approvals->RequestView(e.ResourceID); v && *v) {
          const port::ApprovalRequestView& view = **v;
          row.device_hostname = view.DeviceHostname;
          row.source_ip = view.SourceIP;
          // A zero time is left unset so that the field is omitted instead of showing a
          // meaningless date.
          if (!view.CreatedAt.IsZero()) row.created_at = view.CreatedAt;
          if (!view.ExpiresAt.IsZero()) row.expires_at = view.ExpiresAt;
          for (const auto& c : view.Chain) {
            row.chain.push_back(StepRow{json::Value(c.Step), c.SignerID, json::Value(c.SignerName), c.State,
                                        c.DecidedAt});
          }
          // The ledger's principal is preferred; the view's target user only fills a gap.
          if (row.principal.empty()) row.principal = view.TargetUser;
        }
      }
      if (row.chain.empty()) {
        if (auto it = decisions.find(e.ResourceID); it != decisions.end()) {
          // Copied, not moved, because another session entry with the same request id may need the
          // same decisions later in the walk.
          row.chain = it->second;
          // Turns newest-first into step order: decisions met as steps 3, 2, 1 come out as 1, 2,
          // 3. Being stable, the sort keeps decisions with equal step numbers newest first.
          std::stable_sort(row.chain.begin(), row.chain.end(), [](const StepRow& a, const StepRow& b) {
            return StepNumber(a.step) < StepNumber(b.step);
          });
          // A single denial outweighs the approvals: steps approved, denied turn a "signed" row
          // into "denied". Only that status is corrected, so a "failed" row stays as it is, and a
          // live request keeps its own status.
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
  }
  JSONObject o;
  // Counts the rows returned, not the requests in the ledger, unlike the total in AdminLogs.
  o.Set("total", static_cast<int64_t>(rows.size()));
  o.Set("logs", rows);
  return adapter::httpapi::WriteJSON(200, o);
}

namespace {

// The freeze entry's payload: {"reason": ...} through our writer, so any
// reason stays a valid JSON string.
std::string ReasonPayload(const std::string& reason) {
  json::Writer w;
  w.BeginObject();
  w.Field("reason", reason);
  w.EndObject();
  return w.Take();
}

}  // namespace

// The freeze is triggered before its ledger entry is written. If the append fails the caller gets
// an error although the system is already frozen, so an error here does not prove that nothing
// changed.
Response API::Freeze(Request& req) {
  auto caller = Actor(req);
  if (!caller) return ErrorJSON(401, "authentication required");
  if (!IsSuperRole(*caller)) return ErrorJSON(403, "only super_admin can freeze the system");
  ReasonBody body;
  (void)DecodeBodyLenient(req, body);  // a body that does not decode leaves the reason empty
  if (deps_.freeze != nullptr) {
    // A refused freeze returns before RecordAdminChange, so the ledger gets no FREEZE entry for a
    // change that did not happen.
    if (auto st = deps_.freeze->TriggerSoftFreeze("manual", body.reason); !st) {
      return ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kFreeze), st.error().message());
    }
  }
  if (!RecordAdminChange(req, *caller, "FREEZE", "system", "system", ReasonPayload(body.reason), "audit")) {
    return LedgerAppendFailed();
  }
  JSONObject o;
  o.Set("status", std::string("frozen"));
  return adapter::httpapi::WriteJSON(200, o);
}

Response API::Unfreeze(Request& req) {
  auto caller = Actor(req);
  if (!caller) return ErrorJSON(401, "authentication required");
  // The kind must be known before the permission check, since hard and soft freezes are judged
  // separately. When nothing is hard frozen the soft permission is asked for, even if the system
  // is not frozen at all; Unfreeze below then decides what that means.
  const bool hard = deps_.freeze != nullptr && deps_.freeze->IsHardFrozen();
  const std::string kind = hard ? "hard" : "soft";
  const bool allowed = core::access::RoleOf(*caller).CanUnfreeze(kind);
  if (!allowed) return ErrorJSON(403, StrCat(caller->Role, " cannot unfreeze ", kind, " freeze"));
  ReasonBody body;
  (void)DecodeBodyLenient(req, body);
  // Comes after the role check, so a caller without the permission gets 403 and does not reach
  // this answer.
  if (deps_.freeze == nullptr) return ErrorJSON(400, "system is not frozen");
  if (auto st = deps_.freeze->Unfreeze(caller->SignerID, body.reason); !st) {
    return ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kFreeze), st.error().message());
  }
  // As in Freeze, the change already stands when this append fails.
  if (!RecordAdminChange(req, *caller, "UNFREEZE", "system", "system", ReasonPayload(body.reason), "audit")) {
    return LedgerAppendFailed();
  }
  JSONObject o;
  o.Set("status", std::string("unfrozen"));
  return adapter::httpapi::WriteJSON(200, o);
}

Response API::TestReport(Request& req) {
  auto caller = Actor(req);
  if (!caller) return ErrorJSON(401, "authentication required");
  ReportBody body;
  // Strict where Freeze and Unfreeze are lenient: the report is the whole point of this call,
  // while a freeze must not fail over an unreadable reason.
  if (!DecodeBody(req, body)) return ErrorJSON(400, "invalid JSON body");
  if (body.report.empty()) return ErrorJSON(400, "report is required");
  // Measured in bytes after decoding, and the bound is inclusive: 65536 passes, 65537 is refused.
  // The message spells out the number, so it must change together with kMaxReportBytes.
  if (body.report.size() > kMaxReportBytes) return ErrorJSON(400, "report too large (at most 65536 bytes)");
  // Log counts are taken as the client sent them, with 0 for a missing key or summary; they are
  // not checked against the report text.
  const auto count = [&](const char* key) -> int64_t {
    if (!body.summary) return 0;
    auto it = body.summary->find(key);
    return it == body.summary->end() ? 0 : it->second;
  };
  // Logged before the append, so this line alone does not show that the report was stored.
  Clog(req, "diag").Info("diag_report", {{"signer_id", caller->SignerID},
                                         {"client", body.client},
                                         {"passed", count("passed")},
                                         {"failed", count("failed")},
                                         {"skipped", count("skipped")},
                                         {"total", count("total")}});
  if (deps_.audit != nullptr) {
    json::Writer w;
    w.BeginObject();
    w.Field("client", body.client);
    w.Field("report", body.report);
    w.Field("summary", body.summary);
    w.Field("timestamp", body.timestamp);
    w.EndObject();
    core::ledger::NewEntryParams p;
    p.Action = "UPDATE";
    p.ResourceType = "session";
    // The id comes from the clock in nanoseconds, giving "diag-" and a long number, so reports do
    // not share one resource id.
    p.ResourceID = StrCat("diag-", clock_->Now().UnixNano());
    p.Payload = w.Take();
    p.ActorKeyID = caller->SignerID;
    p.ActorRole = caller->Role;
    // The report is kept only in its entry: without it nothing was stored.
    auto e = port::AppendAndLog(*deps_.audit, p, Clog(req, "diag"),
                                {.id_key = "",
                                 .failure_resource_type = false,
                                 .actor = false,
                                 .change = "",
                                 .log_success = false});
    if (!e) return LedgerAppendFailed();
  }
  JSONObject o;
  o.Set("status", std::string("stored"));
  o.Set("summary", body.summary);
  return adapter::httpapi::WriteJSON(200, o);
}

// Runs the chain check and answers 200 when it holds or 409 when it does not; both answers carry
// the entry count. Without an audit log the status stays Ok and the count 0.
Response API::ValidateLedger(Request&) {
  Status st = Ok();
  int64_t count = 0;
  if (deps_.audit != nullptr) {
    st = ledger_check_->Run(*deps_.audit);
    // Counted separately after the check, so entries appended in between may be included, and a
    // failed count shows 0 without affecting the verdict.
    auto n = deps_.audit->Count();
    count = n ? *n : 0;
  }
  JSONObject o;
  if (!st) {
    o.Set("valid", false);
    o.Set("error", st.error().message());
    o.Set("entries", count);
    return adapter::httpapi::WriteJSON(409, o);
  }
  o.Set("valid", true);
  o.Set("entries", count);
  return adapter::httpapi::WriteJSON(200, o);
}

// Works out the websocket address a CA service should dial, from the connection, then the
// configuration, then the forwarded headers, each later step able to override the earlier ones.
// The token goes out with it, hence the role check before anything is read.
Response API::ServerInfo(Request& req) {
  auto caller = Actor(req);
  if (!caller) return ErrorJSON(401, "authentication required");
  if (!IsSuperRole(*caller)) {
    return ErrorJSON(403, "only super_admin/root can read server info (contains shared secrets)");
  }
  // Must come before the State, Detail and PushRoute reads below, so they follow the refresh.
  if (deps_.relay != nullptr) deps_.relay->Refresh();
  // One file alone is not enough: both certificate and key must be set, otherwise the mode is
  // shown as "plain" unless autocert is on.
  const bool manual_tls = !cfg_.TLSCertFile.empty() && !cfg_.TLSKeyFile.empty();
  std::string scheme;
  std::string host = req.host;
  // A connection that is itself TLS keeps the host the caller used; the autocert domain replaces
  // it only on a plain connection.
  if (req.tls) {
    scheme = "wss";
  } else if (!cfg_.AutocertDomain.empty()) {
    scheme = "wss";
    host = cfg_.AutocertDomain;
  } else {
    scheme = manual_tls ? "wss" : "ws";
  }
  // Forwarded headers only shape the address shown to a super_admin.
  if (req.Header("X-Forwarded-Proto") == "https") scheme = "wss";
  if (const std::string& fh = req.Header("X-Forwarded-Host"); !fh.empty()) host = fh;

  JSONObject o;
  o.Set("gateway_ws_url", StrCat(scheme, "://", host, "/v1/ca/ws"));
  o.Set("ca_token", deps_.ca != nullptr ? deps_.ca->Token() : std::string());
  // Autocert is named first, so it is the mode shown when certificate files are configured too.
  o.Set("tls_mode", std::string(!cfg_.AutocertDomain.empty() ? "autocert" : manual_tls ? "manual" : "plain"));
  o.Set("listen_addr", cfg_.ListenAddr);
  o.Set("ca_connected", deps_.ca != nullptr && deps_.ca->IsConnected());
  o.Set("ca_status", deps_.ca != nullptr ? deps_.ca->CAStatus() : port::CAStatusView{});
  if (deps_.relay != nullptr) {
    // An empty state means no relay is in use, the same test PushRoute makes, so the relay fields
    // appear exactly when the route is "relay".
    if (std::string state = deps_.relay->State(); !state.empty()) {
      o.Set("push_relay_state", state);
      if (std::string detail = deps_.relay->Detail(); !detail.empty()) o.Set("push_relay_detail", detail);
      o.Set("push_relay_customer_id", deps_.relay->CustomerID());
      o.Set("push_relay_can_leave", deps_.relay->CanLeave());
    }
  }
  o.Set("push_route", PushRoute());
  o.Set("relay_operator", deps_.relay_operator);
  if (deps_.updates != nullptr) o.Set("update", deps_.updates->Status());
  Response res = adapter::httpapi::WriteJSON(200, o);
  // It carries the CA token: no cache may keep it.
  res.headers.Set("Cache-Control", "no-store");
  return res;
}

// Looks up no caller, so nothing in the answer may depend on who asks. Absent parts and failed
// counts show as 0 instead of failing the call.
Response API::Health(Request&) {
  const freeze::State state = deps_.freeze != nullptr ? deps_.freeze->State() : freeze::State::kNormal;
  int64_t ledger_count = 0;
  if (deps_.audit != nullptr) {
    auto n = deps_.audit->Count();
    ledger_count = n ? *n : 0;
  }
  int64_t pending = 0;
  if (deps_.approvals != nullptr) {
    auto n = deps_.approvals->PendingCount();
    pending = n ? *n : 0;
  }
  JSONObject o;
  // Only the normal state reads "ok"; any freeze puts its own name here while the HTTP status
  // stays 200, so a monitor must read this field.
  o.Set("status", state == freeze::State::kNormal ? std::string("ok") : std::string(freeze::String(state)));
  o.Set("ca_connected", deps_.ca != nullptr && deps_.ca->IsConnected());
  o.Set("ledger_count", ledger_count);
  o.Set("signer_count", static_cast<int64_t>(deps_.signers != nullptr ? deps_.signers->List().size() : 0));
  o.Set("device_count", static_cast<int64_t>(deps_.devices != nullptr ? deps_.devices->List().size() : 0));
  o.Set("rule_count", static_cast<int64_t>(deps_.rules != nullptr ? deps_.rules->Rules().size() : 0));
  o.Set("pending_certs", pending);
  if (!cfg_.Version.empty()) o.Set("version", cfg_.Version);
  if (!cfg_.SIEMURL.empty()) o.Set("siem_url", RedactSIEMURL(cfg_.SIEMURL));
  return adapter::httpapi::WriteJSON(200, o);
}

}  // namespace kovrin::api::native
