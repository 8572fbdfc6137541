// The HTTP status an error answers on the client and phone API and on the
// console: one function from the error's kind, and beside it the routes that
// answer otherwise whatever the kind says.
#pragma once

#include "base/error.h"

namespace kovrin::api::common {

// invalid 400, not found 404, conflict 409, forbidden 403, unavailable 503,
// not configured 501, internal and unset 500.
int StatusOf(base::ErrorKind kind);

// The routes whose errors answer by their own rule (see kRouteStatuses in
// error_status.cpp).
enum class ErrorRoute {
  kSubmitRequest,    // the engine refusing a certificate request
  kProcessApproval,  // the engine refusing a decision (and the same check before it)
  kFreeze,           // freezing and unfreezing (a refusal by the freeze state)
  kPeerRecordWrite,  // registering a signer or device, a signer's push token
  kRelayList,        // the relay console's customer list
  kRelayDecision,    // the relay console's approve, disable and delete
  kAction,           // a signed admin action, proposed or executed
};

// The status of `err`, by its kind.
int StatusOf(const base::Error& err);
// The status of `err` on `route`.
int StatusOf(const base::Error& err, ErrorRoute route);

}  // namespace kovrin::api::common
