/*
 * Answers a poll for changes in two stages. The caller's list is first compared with a snapshot of
 * the tracker, and any difference is answered at once. Otherwise the poll takes a slot and a hold,
 * and a deferred answer is shared between the tracker's callback, which completes it, and the
 * cancel hook.
 */
#include "api/common/change_feed.h"

#include <functional>
#include <memory>
#include <utility>

#include "adapter/httpapi/common.h"
#include "core/changes/changes.h"

namespace kovrin::api::common {
namespace {

using adapter::httpapi::DeferredAnswer;
using adapter::httpapi::ErrorJSON;
using adapter::httpapi::JSONObject;
using adapter::httpapi::WriteJSON;

constexpr std::string_view kBadSince = "invalid since parameter: expected kind:rev[,kind:rev]";

Response Answer(const core::changes::Table& revisions, base::Time latest) {
  JSONObject o;
  o.Set("revisions", revisions);
  o.Set("latest_change_at", latest.UTC());
  return WriteJSON(200, o);
}

Response TooMany(std::string_view text) {
  Response r = ErrorJSON(429, text);
  r.headers.Set("Retry-After", "5");
  return r;
}

}  // namespace

Response ServeChangeFeed(port::ChangeTracker& tracker, HoldGate& holds, const Request& req,
                         const ChangeFeedOptions& o) {
  for (const auto& [name, value] : req.query) {
    // A misspelt name such as "since_rev" is refused, not silently ignored.
    if (name.starts_with("since") && name != "since") return ErrorJSON(400, kBadSince);
  }
  auto since = core::changes::ParseSince(req.Query("since"));
  if (!since) return ErrorJSON(400, kBadSince);

  const port::ChangeSnapshot now = tracker.Current();
  bool any_known = false;
  for (const auto& [kind, rev] : *since) {
    const auto it = now.Revisions.find(std::string(core::changes::CanonicalKind(kind)));
    if (it == now.Revisions.end()) continue;
    any_known = true;
    // Any difference counts, not only a lower number: a caller at 9 while the table says 3 is
    // answered at once too.
    if (it->second != rev) return Answer(now.Revisions, now.LatestChange);
  }
  if (!any_known) return Answer(now.Revisions, now.LatestChange);

  port::SlotGrant slot = tracker.AcquireSlot(o.slot_key);
  if (!slot.Admitted) return TooMany(o.slot_refusal);
  std::function<void()> held = holds.Acquire();
  if (!held) {
    // The joint release below does not exist yet, so the slot is given back by hand.
    slot.Release();
    return TooMany("too many held requests");
  }
  // The wait holds no thread: the tracker completes the answer from
  // whichever thread wakes it, the I/O thread writes it.
  auto deferred = std::make_shared<DeferredAnswer>();
  auto release = [slot_release = std::move(slot.Release), held = std::move(held)] {
    slot_release();
    held();
  };
  const base::Duration hold = o.hold > base::Duration() ? o.hold : kDefaultChangeHold;
  auto wait = tracker.WaitAsync(*since, hold, [deferred, release = std::move(release)](port::WaitOutcome w) {
    release();
    if (!w.Revisions) return;  // the client went away: nothing is written
    deferred->Complete(Answer(*w.Revisions, w.LatestChange));
  });
  // Cancelling only ends the wait; the slot and the hold go back through the callback above.
  deferred->OnCancel([wait] { wait->Cancel(); });
  return Response::Defer(deferred);
}

}  // namespace kovrin::api::common
