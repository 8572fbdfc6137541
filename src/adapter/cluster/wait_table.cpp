/*
 * Holds a revision per kind and the waits parked on them. WaitAsync compares the caller's
 * revisions with the table's and either answers at once or parks a Waiter with a hold timer; a
 * change or wake of a watched kind then finishes it, directly or after a settle window. Change,
 * timer, cancel and Close all end a wait through RemoveLocked under mu_, and the first one wins.
 * Callbacks run after the lock is released, so they may call the table again.
 */
#include "adapter/cluster/wait_table.h"

#include <algorithm>
#include <condition_variable>
#include <optional>

namespace kovrin::adapter::cluster {

using base::Duration;
using base::Time;
using core::changes::CanonicalKind;
using core::changes::Table;

// A parked wait, shared by waiters_, its timer callbacks and the caller. Cancel passes a shared
// pointer to itself, so the waiter stays alive while it is taken out of the map.
class WaitTable::Waiter final : public port::PendingWait, public std::enable_shared_from_this<Waiter> {
 public:
  Waiter(WaitTable* table, int64_t id, std::vector<std::string> kinds, Callback done)
      : table_(table), id(id), kinds(std::move(kinds)), done(std::move(done)) {}

  void Cancel() override {
    // A finished wait never touches the table again, which may be gone.
    if (finished.load(std::memory_order_acquire)) return;
    table_->CancelWait(shared_from_this());
  }

  bool Watches(const std::string& kind) const { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); }

  WaitTable* const table_;
  const int64_t id;
  const std::vector<std::string> kinds;
  // Guarded by the table's mu_.
  Callback done;
  Scheduler::Id hold_timer = 0;
  Scheduler::Id settle_timer = 0;
  bool woken = false;
  std::atomic<bool> finished{false};  // written under the table's mu_
};

namespace {

// A wait answered at once: there is nothing left to cancel.
class AnsweredWait final : public port::PendingWait {
 public:
  void Cancel() override {}
};

}  // namespace

// Marks the waiters that watch the kind. One already woken is skipped, so further changes neither
// restart its settle timer nor lower parked_ twice.
void WaitTable::WakeWaitersLocked(const std::string& kind, std::vector<Finished>& out) {
  std::vector<std::shared_ptr<Waiter>> now;
  for (auto& [id, w] : waiters_) {
    if (w->woken || !w->Watches(kind)) continue;
    w->woken = true;
    --parked_;
    if (settle_window_ > Duration()) {
      // Changes made during the settle window go into the same answer.
      w->settle_timer = scheduler_.After(settle_window_, [this, w = w] { OnSettled(w); });
    } else {
      // Finishing erases from waiters_, which would invalidate this loop's iterator, so it is left
      // to the loop below.
      now.push_back(w);
    }
  }
  for (auto& w : now) FinishLocked(*w, true, out);
}

void WaitTable::RemoveLocked(Waiter& w) {
  if (!w.woken) --parked_;
  waiters_.erase(w.id);
  // A timer whose callback has already started cannot be cancelled; that callback then finds
  // finished set and does nothing.
  if (w.hold_timer != 0) scheduler_.Cancel(w.hold_timer);
  if (w.settle_timer != 0) scheduler_.Cancel(w.settle_timer);
  w.finished.store(true, std::memory_order_release);
}

// The outcome copies revisions_ at this moment, not at the wake: a kind bumped to 1001 and, while
// settling, to 1002 is answered as 1002.
void WaitTable::FinishLocked(Waiter& w, bool woken, std::vector<Finished>& out) {
  if (w.finished.load(std::memory_order_relaxed)) return;
  RemoveLocked(w);
  out.push_back({std::move(w.done), port::WaitOutcome{revisions_, latest_change_, woken}});
}

void WaitTable::RunFinished(std::vector<Finished>& finished) {
  for (Finished& f : finished) {
    if (f.done) f.done(std::move(f.outcome));
  }
  finished.clear();
}

void WaitTable::OnHold(const std::shared_ptr<Waiter>& w) {
  std::vector<Finished> fin;
  {
    std::unique_lock lock(mu_);
    // A hold that ends during the settle window ends the settle early.
    FinishLocked(*w, w->woken, fin);
  }
  RunFinished(fin);
}

void WaitTable::OnSettled(const std::shared_ptr<Waiter>& w) {
  std::vector<Finished> fin;
  {
    std::unique_lock lock(mu_);
    FinishLocked(*w, true, fin);
  }
  RunFinished(fin);
}

// A cancelled wait still gets its callback, with a default outcome; a thread blocked in Wait
// depends on it to return.
void WaitTable::CancelWait(const std::shared_ptr<Waiter>& w) {
  Callback done;
  {
    std::unique_lock lock(mu_);
    if (w->finished.load(std::memory_order_relaxed)) return;
    RemoveLocked(*w);
    done = std::move(w->done);
  }
  if (done) done(port::WaitOutcome{});
}

std::shared_ptr<port::PendingWait> WaitTable::WaitAsync(const Table& since, Duration hold,
                                                      std::function<void(port::WaitOutcome)> done) {
  std::shared_ptr<Waiter> w;
  std::function<void()> on_park;
  std::optional<port::WaitOutcome> at_once;
  {
    std::unique_lock lock(mu_);
    bool known = false, differs = false;
    // Kinds the table lacks are skipped, and if none is known the caller is answered at once. Any
    // difference counts, even a caller ahead of the table: 1005 against 1002 does not park.
    for (const auto& [kind, rev] : since) {
      auto it = revisions_.find(std::string(CanonicalKind(kind)));
      if (it == revisions_.end()) continue;
      known = true;
      if (it->second != rev) differs = true;
    }
    if (since.empty() || differs || !known) {
      at_once = port::WaitOutcome{revisions_, latest_change_, false};
    } else if (closed_) {
      at_once = port::WaitOutcome{revisions_, latest_change_, true};
    } else {
      w = std::make_shared<Waiter>(this, ++next_waiter_id_, core::changes::WatchedKinds(since), std::move(done));
      waiters_.emplace(w->id, w);
      ++parked_;
      // Scheduled and stored under mu_, so even a hold of 0 cannot finish the waiter before its
      // timer id is set: OnHold has to wait for the lock.
      w->hold_timer = scheduler_.After(hold, [this, w] { OnHold(w); });
      on_park = on_park_;
    }
  }
  if (at_once) {
    done(std::move(*at_once));
    return std::make_shared<AnsweredWait>();
  }
  if (on_park) on_park();
  return w;
}

port::WaitOutcome WaitTable::Wait(std::stop_token cancel, const Table& since, Duration hold) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<port::WaitOutcome> outcome;
  };
  auto st = std::make_shared<State>();
  auto pending = WaitAsync(since, hold, [st](port::WaitOutcome o) {
    std::lock_guard lock(st->mu);
    st->outcome = std::move(o);
    st->cv.notify_all();
  });
  // Built before st->mu is taken: if the stop was already requested, Cancel runs inside this
  // constructor, and the wait's callback locks st->mu itself.
  std::stop_callback on_cancel(cancel, [&pending] { pending->Cancel(); });
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->outcome.has_value(); });
  return std::move(*st->outcome);
}

port::SlotGrant WaitTable::AcquireSlot(std::string_view key) {
  if (key.empty()) return {[] {}, true};
  std::string k(key);
  {
    std::lock_guard lock(slots_mu_);
    int& held = active_slots_[k];
    // Two callers with the same key raise the count to 1 and 2; a third gets an empty grant until
    // one of them releases. An empty key is not counted.
    if (held >= 2) return {};
    ++held;
  }
  // Shared by the copies of the release function, so calling it more than once gives the slot back
  // only once.
  auto once = std::make_shared<std::once_flag>();
  return {[this, once, k = std::move(k)] {
            std::call_once(*once, [&] {
              std::lock_guard lock(slots_mu_);
              auto it = active_slots_.find(k);
              if (it == active_slots_.end()) return;
              if (--it->second < 1) active_slots_.erase(it);
            });
          },
          true};
}

void WaitTable::SetSettleWindow(Duration d) {
  std::unique_lock lock(mu_);
  settle_window_ = d;
}

void WaitTable::SetOnPark(std::function<void()> cb) {
  std::unique_lock lock(mu_);
  on_park_ = std::move(cb);
}

int WaitTable::WaiterCount() const {
  std::unique_lock lock(mu_);
  return parked_;
}

WaitTable::WaitTable(const base::Clock& clock, Scheduler& scheduler) : clock_(clock), scheduler_(scheduler) {
  latest_change_ = clock_.Now().UTC();
  // Starting from the clock's milliseconds makes it likely that revisions a client kept from an
  // earlier run differ, so its next wait is answered at once.
  const int64_t start = latest_change_.UnixMilli();
  for (std::string_view kind : core::changes::kKnownKinds) revisions_.emplace(std::string(kind), start);
}

WaitTable::~WaitTable() { (void)Close(); }

port::ChangeSnapshot WaitTable::Current() const {
  std::unique_lock lock(mu_);
  return {revisions_, latest_change_};
}

int64_t WaitTable::Revision(const std::string& kind) const {
  std::unique_lock lock(mu_);
  auto it = revisions_.find(kind);
  return it != revisions_.end() ? it->second : 0;
}

void WaitTable::Load(const std::string& kind, int64_t revision) {
  std::unique_lock lock(mu_);
  revisions_[kind] = revision;
}

int64_t WaitTable::Bump(const std::string& kind, Time now) {
  std::vector<Finished> fin;
  int64_t rev = 0;
  {
    std::unique_lock lock(mu_);
    int64_t& cur = revisions_[kind];
    rev = ++cur;
    latest_change_ = now;
    WakeWaitersLocked(kind, fin);
  }
  RunFinished(fin);
  return rev;
}

// Moves the revision on by at least one: with the table at 105, a counted 104 gives 106 and a
// counted 110 gives 110.
int64_t WaitTable::BumpTo(const std::string& kind, int64_t counted, Time now) {
  std::vector<Finished> fin;
  int64_t rev = 0;
  {
    std::unique_lock lock(mu_);
    int64_t& cur = revisions_[kind];
    // Never a revision that clients have seen already (a change taken in
    // meanwhile from another gateway can race this one).
    cur = std::max(cur + 1, counted);
    rev = cur;
    latest_change_ = now;
    WakeWaitersLocked(kind, fin);
  }
  RunFinished(fin);
  return rev;
}

bool WaitTable::Raise(const std::string& kind, int64_t revision) {
  std::vector<Finished> fin;
  {
    std::unique_lock lock(mu_);
    int64_t& cur = revisions_[kind];
    // An old or repeated revision changes nothing and wakes nobody, unlike in Adopt.
    if (revision <= cur) return false;
    cur = revision;
    latest_change_ = clock_.Now().UTC();
    WakeWaitersLocked(kind, fin);
  }
  RunFinished(fin);
  return true;
}

// Wakes the watching waits even when the revision is not higher, but never lowers the one held.
void WaitTable::Adopt(const std::string& kind, int64_t revision) {
  std::vector<Finished> fin;
  {
    std::unique_lock lock(mu_);
    int64_t& cur = revisions_[kind];
    if (revision > cur) cur = revision;
    latest_change_ = clock_.Now().UTC();
    WakeWaitersLocked(kind, fin);
  }
  RunFinished(fin);
}

void WaitTable::Wake(const std::string& kind, int64_t stored) {
  std::vector<Finished> fin;
  {
    std::unique_lock lock(mu_);
    if (stored > 0) {
      int64_t& cur = revisions_[kind];
      if (stored > cur) cur = stored;
      latest_change_ = clock_.Now().UTC();
    }
    WakeWaitersLocked(kind, fin);
  }
  RunFinished(fin);
}

bool WaitTable::Close() {
  std::vector<Finished> fin;
  {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    // A copy, because finishing erases from waiters_; it also keeps each waiter alive until its
    // callback has been moved out.
    std::vector<std::shared_ptr<Waiter>> all;
    all.reserve(waiters_.size());
    for (auto& [id, w] : waiters_) all.push_back(w);
    for (auto& w : all) FinishLocked(*w, true, fin);
  }
  RunFinished(fin);
  return true;
}

}  // namespace kovrin::adapter::cluster
