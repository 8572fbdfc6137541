// The freeze switches and the diagnostic report store.
#include "api/operator/freeze.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "adapter/httpapi/common.h"
#include "api/common/body.h"
#include "api/common/error_status.h"
#include "api/common/request.h"
#include "api/common/routes.h"
#include "base/strings.h"
#include "core/access/signer_role.h"
#include "json/reader.h"
#include "json/writer.h"
#include "port/logged_audit.h"

namespace kovrin::api::operators {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using adapter::httpapi::WriteJSON;
using api::common::DecodeBody;
using api::common::DecodeBodyLenient;
using api::common::LedgerAppendFailed;

namespace {

// A diagnostic report is stored whole in the append-only ledger by any
// approved signer, so its size is bounded.
constexpr size_t kMaxReportBytes = 64 * 1024;

bool IsSuperRole(const core::signer::SignerRecord& s) { return core::access::RoleOf(s).IsSuperAdminOrAbove(); }

struct ReasonBody {
  std::string reason;
};
void ReadJSON(json::ObjectReader& r, ReasonBody& b) { r.Field("reason", b.reason); }

struct ReportBody {
  std::string report;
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

std::vector<Served> FreezeRoutes::Handlers() {
  static const api::common::Endpoint<FreezeRoutes> table[] = {
      {"POST /v1/admin/freeze", &FreezeRoutes::Freeze},
      {"POST /v1/admin/unfreeze", &FreezeRoutes::Unfreeze},
      {"POST /v1/diagnostics/test-report", &FreezeRoutes::TestReport},
  };
  return api::common::Bind(*this, table);
}

Response FreezeRoutes::Freeze(Request& req) {
  auto caller = f_.Actor(req);
  if (!caller) return ErrorJSON(401, "authentication required");
  if (!IsSuperRole(*caller)) return ErrorJSON(403, "only super_admin can freeze the system");
  ReasonBody body;
  (void)DecodeBodyLenient(req, body);  // a body that does not decode leaves the reason empty
  if (auto st = f_.deps.freeze.TriggerSoftFreeze("manual", body.reason); !st) {
    return ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kFreeze), st.error().message());
  }
  if (!f_.RecordAdminChange(req, *caller, "FREEZE", "system", "system", ReasonPayload(body.reason), "audit")) {
    return LedgerAppendFailed();
  }
  JSONObject o;
  o.Set("status", std::string("frozen"));
  return adapter::httpapi::WriteJSON(200, o);
}

Response FreezeRoutes::Unfreeze(Request& req) {
  auto caller = f_.Actor(req);
  if (!caller) return ErrorJSON(401, "authentication required");
  const bool hard = f_.deps.freeze.IsHardFrozen();
  const std::string kind = hard ? "hard" : "soft";
  const bool allowed = core::access::RoleOf(*caller).CanUnfreeze(kind);
  if (!allowed) return ErrorJSON(403, StrCat(caller->Role, " cannot unfreeze ", kind, " freeze"));
  ReasonBody body;
  (void)DecodeBodyLenient(req, body);
  if (auto st = f_.deps.freeze.Unfreeze(caller->SignerID, body.reason); !st) {
    return ErrorJSON(api::common::StatusOf(st.error(), api::common::ErrorRoute::kFreeze), st.error().message());
  }
  if (!f_.RecordAdminChange(req, *caller, "UNFREEZE", "system", "system", ReasonPayload(body.reason), "audit")) {
    return LedgerAppendFailed();
  }
  JSONObject o;
  o.Set("status", std::string("unfrozen"));
  return adapter::httpapi::WriteJSON(200, o);
}

Response FreezeRoutes::TestReport(Request& req) {
  auto caller = f_.Actor(req);
  if (!caller) return ErrorJSON(401, "authentication required");
  ReportBody body;
  if (!DecodeBody(req, body)) return ErrorJSON(400, "invalid JSON body");
  if (body.report.empty()) return ErrorJSON(400, "report is required");
  if (body.report.size() > kMaxReportBytes) return ErrorJSON(400, "report too large (at most 65536 bytes)");
  const auto count = [&](const char* key) -> int64_t {
    if (!body.summary) return 0;
    auto it = body.summary->find(key);
    return it == body.summary->end() ? 0 : it->second;
  };
  f_.Clog(req, "diag")
      .Info("diag_report", {{"signer_id", caller->SignerID},
                            {"client", body.client},
                            {"passed", count("passed")},
                            {"failed", count("failed")},
                            {"skipped", count("skipped")},
                            {"total", count("total")}});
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
  p.ResourceID = StrCat("diag-", f_.deps.clock.Now().UnixNano());
  p.Payload = w.Take();
  p.ActorKeyID = caller->SignerID;
  p.ActorRole = caller->Role;
  // The report is kept only in its entry: without it nothing was stored.
  auto e = port::AppendAndLog(
      f_.deps.audit, p, f_.Clog(req, "diag"),
      {.id_key = "", .failure_resource_type = false, .actor = false, .change = "", .log_success = false});
  if (!e) return LedgerAppendFailed();
  JSONObject o;
  o.Set("status", std::string("stored"));
  o.Set("summary", body.summary);
  return adapter::httpapi::WriteJSON(200, o);
}

}  // namespace kovrin::api::operators
