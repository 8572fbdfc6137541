// Change revisions and the long polls that wait for them: every writer
// bumps a record kind after a change, and the change feeds let clients wait
// until a kind they watch moves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/time.h"
#include "core/changes/changes.h"

namespace kovrin::port {

// The revisions as they stand, and the time of the latest change applied
// (the tracker's start until the first one).
struct ChangeSnapshot {
  core::changes::Table Revisions;
  base::Time LatestChange;
};

// How a wait ended. `Revisions` is nullopt when the caller cancelled (its
// client went away): nothing is to be answered, and `LatestChange` is the
// zero time. `Woken` tells a watched kind's change or the tracker's closing
// from an answer at once or at the end of the hold.
struct WaitOutcome {
  std::optional<core::changes::Table> Revisions;
  base::Time LatestChange;
  bool Woken = false;
};

// AcquireSlot's answer: `Admitted`, and then a release that may be called
// any number of times and takes effect once (it does nothing for the empty
// key). Refused: no release.
struct SlotGrant {
  std::function<void()> Release;
  bool Admitted = false;
};

// One parked wait of WaitAsync. Cancel ends it with no table (the callback
// runs on the cancelling thread before Cancel returns) unless it has ended
// already; it may be called any number of times, from any thread.
class PendingWait {
 public:
  virtual ~PendingWait() = default;
  virtual void Cancel() = 0;
};

// Thread-safe. Incr may be called while the caller holds locks of its own
// (the freeze manager's, the ledger's): it calls nothing but the tracker and,
// with Redis, Redis with short time-outs.
class ChangeTracker {
 public:
  virtual ~ChangeTracker() = default;

  // At most 2 held long polls per caller key; the empty key is always
  // admitted.
  [[nodiscard]] virtual SlotGrant AcquireSlot(std::string_view key) = 0;
  // Answers every parked wait (Woken true) and ends the tracker's tasks;
  // counting and reading still work afterwards, and a wait that would park
  // answers at once. Idempotent.
  virtual void Close() = 0;
  [[nodiscard]] virtual ChangeSnapshot Current() const = 0;
  // Counts one change of `kind` (aliases mapped) and wakes its waiters;
  // the new revision.
  virtual int64_t Incr(std::string_view kind) = 0;
  // Answers at once when `since` is empty, names no kind the tracker holds,
  // or differs from the tracker on a kind it holds (in either direction);
  // otherwise parks until a watched kind changes (answered after the settle
  // window, so that a burst is one answer), `hold` runs out, the tracker
  // closes, or `cancel` is requested (no table).
  [[nodiscard]] virtual WaitOutcome Wait(std::stop_token cancel, const core::changes::Table& since,
                                         base::Duration hold) = 0;
  // Wait without a thread: `done` runs exactly once with the outcome: on
  // the caller's thread before WaitAsync returns when it answers at once,
  // later on a thread of the tracker (or of whoever changes, closes or
  // cancels). `done` must be short and must not block. Keep the returned
  // wait to cancel it; dropping it does not cancel.
  virtual std::shared_ptr<PendingWait> WaitAsync(const core::changes::Table& since, base::Duration hold,
                                                 std::function<void(WaitOutcome)> done) = 0;
  // Wakes the local waiters of a kind that another gateway changed (with
  // Redis the revision is first taken from the shared count).
  virtual void Wake(std::string_view kind) = 0;
};

// The stand-in where no tracker is built: nothing counted, no slot given,
// every wait answered at once with an empty table.
class NoChangeTracker final : public ChangeTracker {
 public:
  SlotGrant AcquireSlot(std::string_view) override { return {}; }
  void Close() override {}
  ChangeSnapshot Current() const override { return {}; }
  int64_t Incr(std::string_view) override { return 0; }
  WaitOutcome Wait(std::stop_token, const core::changes::Table&, base::Duration) override {
    return {.Revisions = core::changes::Table{}};
  }
  std::shared_ptr<PendingWait> WaitAsync(const core::changes::Table&, base::Duration,
                                         std::function<void(WaitOutcome)> done) override {
    done(WaitOutcome{.Revisions = core::changes::Table{}});
    return std::make_shared<Ended>();
  }
  void Wake(std::string_view) override {}

 private:
  struct Ended final : PendingWait {
    void Cancel() override {}
  };
};

}  // namespace kovrin::port
