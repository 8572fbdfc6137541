// The change tracker's in-memory half: a revision per record kind and the
// long polls parked until a kind they watch changes. Knows nothing of Redis;
// the tracker's Redis revision sync raises revisions here.
//
// Parked waits hold no thread: a wait is an entry in the table and two timer
// entries (the hold and, once woken, the settle window) on one scheduler;
// WaitAsync's callback answers. The blocking Wait is built on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "adapter/cluster/scheduler.h"
#include "base/time.h"
#include "core/changes/changes.h"
#include "port/change_tracker.h"

namespace kovrin::adapter::cluster {

inline constexpr base::Duration kSettleWindow = base::Duration::Milliseconds(50);

// Thread-safe. Every kind known to core::changes starts at the clock's
// current Unix milliseconds. Each change of a revision below sets the time of
// the latest change to the clock's time (or the one given) and wakes the
// waits watching the kind; their answers run after the lock is released.
class WaitTable {
 public:
  // `scheduler` must outlive the table.
  WaitTable(const base::Clock& clock, Scheduler& scheduler);
  // Close().
  ~WaitTable();
  WaitTable(const WaitTable&) = delete;
  WaitTable& operator=(const WaitTable&) = delete;

  port::ChangeSnapshot Current() const;
  // The kind's revision; 0 for a kind never seen.
  int64_t Revision(const std::string& kind) const;
  // Sets a revision as stored elsewhere, lower or not, with no wake (the
  // start-up adoption of the shared revisions).
  void Load(const std::string& kind, int64_t revision);

  // One change counted here: the revision one above the current, as of `now`.
  int64_t Bump(const std::string& kind, base::Time now);
  // One change counted elsewhere as `counted`: the revision becomes the
  // higher of one above the current and `counted`, as of `now`; returned.
  int64_t BumpTo(const std::string& kind, int64_t counted, base::Time now);
  // Takes `revision` only when above the current one; true when it was.
  bool Raise(const std::string& kind, int64_t revision);
  // Raises to `revision` when above, then wakes the kind's waits either way
  // (the time of the latest change is set either way too).
  void Adopt(const std::string& kind, int64_t revision);
  // Wakes the kind's waits; a positive `stored` revision is taken first when
  // above, and only then is the time of the latest change set.
  void Wake(const std::string& kind, int64_t stored);

  // As port::ChangeTracker.
  std::shared_ptr<port::PendingWait> WaitAsync(const core::changes::Table& since, base::Duration hold,
                                               std::function<void(port::WaitOutcome)> done);
  port::WaitOutcome Wait(std::stop_token cancel, const core::changes::Table& since, base::Duration hold);
  port::SlotGrant AcquireSlot(std::string_view key);
  // Answers every parked wait (woken) and every later one at once; false
  // when it was closed already.
  bool Close();

  void SetSettleWindow(base::Duration d);
  void SetOnPark(std::function<void()> cb);
  int WaiterCount() const;

  class Waiter;

 private:
  using Callback = std::function<void(port::WaitOutcome)>;
  // Work to run once the lock is released: answers of finished waits.
  struct Finished {
    Callback done;
    port::WaitOutcome outcome;
  };

  void WakeWaitersLocked(const std::string& kind, std::vector<Finished>& out);
  void FinishLocked(Waiter& w, bool woken, std::vector<Finished>& out);
  void RemoveLocked(Waiter& w);
  static void RunFinished(std::vector<Finished>& finished);

  // Timer callbacks.
  void OnHold(const std::shared_ptr<Waiter>& w);
  void OnSettled(const std::shared_ptr<Waiter>& w);
  void CancelWait(const std::shared_ptr<Waiter>& w);

  const base::Clock& clock_;
  Scheduler& scheduler_;

  // Lock order: mu_ before the scheduler's lock; slots_mu_ is taken alone.
  // No callback runs under mu_. A plain mutex: nearly every hold is a write
  // (each parked poll is one), and a reader-writer lock's wake of every
  // waiting reader after each write stalled thousands of arriving polls
  // behind one another.
  mutable std::mutex mu_;
  core::changes::Table revisions_;                                // guarded by mu_
  base::Time latest_change_;                                      // guarded by mu_
  std::unordered_map<int64_t, std::shared_ptr<Waiter>> waiters_;  // guarded by mu_: parked and settling
  int parked_ = 0;                                                // guarded by mu_: of waiters_, those not woken
  int64_t next_waiter_id_ = 0;                                    // guarded by mu_
  base::Duration settle_window_ = kSettleWindow;                  // guarded by mu_
  std::function<void()> on_park_;                                 // guarded by mu_
  bool closed_ = false;                                           // guarded by mu_

  std::mutex slots_mu_;
  std::unordered_map<std::string, int> active_slots_;  // guarded by slots_mu_
};

}  // namespace kovrin::adapter::cluster
