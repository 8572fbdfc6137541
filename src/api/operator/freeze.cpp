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
#include "json/reader.h"

namespace kovrin::api::operators {

using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using api::common::DecodeBody;
using api::common::DecodeBodyLenient;

namespace {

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

// Uses the status rule of the freeze route, where Family::Refused goes by the error's kind alone.
// Freeze and Unfreeze answer through this one, TestReport through the other.
Response Failed(const Error& e) {
  return ErrorJSON(api::common::StatusOf(e, api::common::ErrorRoute::kFreeze), e.message());
}

}  // namespace

std::vector<Served> FreezeRoutes::Handlers() {
  static const api::common::Endpoint<FreezeRoutes> table[] = {
      {"POST /v1/admin/freeze", &FreezeRoutes::Freeze},
      {"POST /v1/admin/unfreeze", &FreezeRoutes::Unfreeze},
      {"POST /v1/diagnostics/test-report", &FreezeRoutes::TestReport},
  };
  // The static table holds plain member pointers shared by all instances; binding them to this
  // object happens here, on each call.
  return api::common::Bind(*this, table);
}

Response FreezeRoutes::Freeze(Request& req) {
  auto caller = f_.Actor(req);
  if (!caller) return ErrorJSON(401, "authentication required");
  const port::AdminActor actor = f_.RouteActor(req, *caller, /*signed_by_role=*/true);
  ReasonBody body;
  (void)DecodeBodyLenient(req, body);  // a body that does not decode leaves the reason empty
  // The reason is optional for the caller: a missing or unreadable body still reaches the freeze,
  // and just a refusal or failure of the change itself stops it.
  if (auto st = f_.deps.system.Freeze(actor, body.reason); !st) return Failed(st.error());
  return Family::Done("frozen");
}

Response FreezeRoutes::Unfreeze(Request& req) {
  auto caller = f_.Actor(req);
  if (!caller) return ErrorJSON(401, "authentication required");
  const port::AdminActor actor = f_.RouteActor(req, *caller, /*signed_by_role=*/true);
  // Asked before the body is read, so a refused caller gets this answer whatever was sent. Just
  // success or failure matters here; the value returned is not used.
  if (auto kind = f_.deps.system.CheckUnfreeze(actor); !kind) return Failed(kind.error());
  ReasonBody body;
  (void)DecodeBodyLenient(req, body);
  // Passing the check does not settle the outcome: the change can still fail, and its error is
  // answered by the same status rule.
  if (auto st = f_.deps.system.Unfreeze(actor, body.reason); !st) return Failed(st.error());
  return Family::Done("unfrozen");
}

Response FreezeRoutes::TestReport(Request& req) {
  auto caller = f_.Actor(req);
  if (!caller) return ErrorJSON(401, "authentication required");
  ReportBody body;
  // Strict, unlike the two switches: a report that does not decode is answered 400 and nothing is
  // stored.
  if (!DecodeBody(req, body)) return ErrorJSON(400, "invalid JSON body");
  // The client and report texts are moved out, but summary is copied because the answer below
  // echoes it from body.
  core::admin::TestReport report{std::move(body.client), std::move(body.report), body.summary, body.timestamp};
  if (auto st = f_.deps.system.StoreTestReport(f_.RouteActor(req, *caller, /*signed_by_role=*/true), report); !st) {
    return Family::Refused(st.error());
  }
  JSONObject o;
  o.Set("status", std::string("stored"));
  o.Set("summary", body.summary);
  return adapter::httpapi::WriteJSON(200, o);
}

}  // namespace kovrin::api::operators
