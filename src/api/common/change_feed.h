// The change feed both APIs serve: a caller's "since" list held against the
// change tracker, answered at once when the caller is behind (or watches
// nothing the tracker counts), else parked without a thread until a watched
// kind moves or the hold runs out.
#pragma once

#include <string_view>

#include "adapter/httpapi/hold_gate.h"
#include "adapter/httpapi/message.h"
#include "base/time.h"
#include "port/change_tracker.h"

namespace kovrin::api::common {

// The transport's messages, as every API family names them.
using adapter::httpapi::HoldGate;
using adapter::httpapi::Request;
using adapter::httpapi::Response;

// How long a poll is held when the API sets no hold of its own.
inline constexpr base::Duration kDefaultChangeHold = base::Duration::Seconds(20);

struct ChangeFeedOptions {
  std::string_view slot_key;  // the caller's key for the tracker's two slots
  std::string_view slot_refusal;  // the 429 text when both are taken
  base::Duration hold;  // not above zero: kDefaultChangeHold
};

// Steps after the caller's own check: a parameter named "since..." other
// than "since", or a "since" that does not parse, is 400; then the answer
// {"revisions", "latest_change_at"} at once, or a deferred one. A held poll
// takes one of the caller's slots (429 `slot_refusal` with "Retry-After: 5")
// and one of `holds` (429 "too many held requests"); both are given back when
// the wait ends, however it ends, and nothing is written once the client has
// gone.
Response ServeChangeFeed(port::ChangeTracker& tracker, HoldGate& holds, const Request& req,
                         const ChangeFeedOptions& o);

}  // namespace kovrin::api::common
