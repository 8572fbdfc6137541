#include "api/common/error_status.h"

#include <optional>

namespace kovrin::api::common {
namespace {

using base::ErrorKind;

// A route's rule: `status` for errors of `kind` (any kind when unset). The
// first row of a route that matches decides.
struct RouteStatus {
  ErrorRoute route;
  std::optional<ErrorKind> kind;
  int status;
};

constexpr RouteStatus kRouteStatuses[] = {
    // A client learns only that its request was refused.
    {ErrorRoute::kSubmitRequest, std::nullopt, 403},
    // An approver's answer that the request does not take.
    {ErrorRoute::kProcessApproval, std::nullopt, 400},
    // A freeze refused by a hard freeze; an unfreeze of a system not
    // frozen is invalid, 400 by its kind. The change's own failures answer
    // by their kinds.
    {ErrorRoute::kFreeze, ErrorKind::kConflict, 400},
    // The record was found a moment before: any failure is ours, but for a
    // change whose outcome is not known or that could not wait its turn.
    {ErrorRoute::kPeerRecordWrite, ErrorKind::kUnavailable, 503},
    {ErrorRoute::kPeerRecordWrite, std::nullopt, 500},
    // The relay is the upstream of these routes.
    {ErrorRoute::kRelayList, std::nullopt, 502},
    {ErrorRoute::kRelayDecision, ErrorKind::kConflict, 409},
    {ErrorRoute::kRelayDecision, std::nullopt, 502},
    // A signed admin action: a peer it called (the firewall hook) failed.
    {ErrorRoute::kAction, ErrorKind::kUnavailable, 502},
};

}  // namespace

int StatusOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalid: return 400;
    case ErrorKind::kNotFound: return 404;
    case ErrorKind::kConflict: return 409;
    case ErrorKind::kForbidden: return 403;
    case ErrorKind::kUnavailable: return 503;
    case ErrorKind::kNotConfigured: return 501;
    case ErrorKind::kInternal:
    case ErrorKind::kUnset: return 500;
  }
  return 500;
}

int StatusOf(const base::Error& err) { return StatusOf(err.Kind()); }

int StatusOf(const base::Error& err, ErrorRoute route) {
  const ErrorKind kind = err.Kind();
  for (const RouteStatus& r : kRouteStatuses) {
    if (r.route == route && (!r.kind || *r.kind == kind)) return r.status;
  }
  return StatusOf(kind);
}

}  // namespace kovrin::api::common
