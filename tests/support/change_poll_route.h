// A long-poll route on a change tracker, for tests and benchmarks of parked
// requests (the product's change feeds are the APIs' own): "since" as the
// feeds read it, the caller key from "X-Device-Key-ID", at most 2 held
// polls per key (429 with "Retry-After: 5"), answered through a deferred
// answer, so that a parked poll holds no thread.
#pragma once

#include <memory>
#include <string>

#include "adapter/httpapi/common.h"
#include "adapter/httpapi/message.h"
#include "core/changes/changes.h"
#include "port/change_tracker.h"

namespace kovrin::testing {

inline adapter::httpapi::Handler ChangePollRoute(port::ChangeTracker& tracker, base::Duration hold) {
  namespace http = adapter::httpapi;
  return [&tracker, hold](http::Request& req) -> http::Response {
    auto since = core::changes::ParseSince(req.Query("since"));
    if (!since) return http::ErrorJSON(400, "invalid since parameter: expected kind:rev[,kind:rev]");
    auto slot = tracker.AcquireSlot(req.Header("X-Device-Key-ID"));
    if (!slot.Admitted) {
      http::Response r = http::ErrorJSON(429, "too many held requests for this device");
      r.headers.Set("Retry-After", "5");
      return r;
    }
    auto answer = std::make_shared<http::DeferredAnswer>();
    auto release = slot.Release;
    auto wait = tracker.WaitAsync(*since, hold, [answer, release](port::WaitOutcome o) {
      release();
      if (!o.Revisions) return;  // the client went away
      http::JSONObject body;
      body.Set("revisions", *o.Revisions);
      body.Set("latest_change_at", o.LatestChange.UTC());
      answer->Complete(http::WriteJSON(200, body));
    });
    answer->OnCancel([wait] { wait->Cancel(); });
    return http::Response::Defer(answer);
  };
}

}  // namespace kovrin::testing
