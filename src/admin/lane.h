// The one road of every admin change on this gateway: one change at a time,
// inside a local-write section, its rows and entries committed as one unit,
// memory changed after the commit.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/local_writes.h"
#include "base/time.h"
#include "core/ledger/entry.h"
#include "port/admin.h"
#include "port/units.h"

namespace kovrin::admin {

// "admin changes are queued behind a slow database: try again": a change
// waited Lane::kWait for the changes before it. Nothing of it was made. Kind
// kUnavailable. Compare with Is().
const Error& ErrLaneBusy();

// Thread-safe; one per process, shared by every change.
//
// Why one change at a time: a change checks the live state (the group
// exists, the target ranks below the actor, the id is free), commits, and
// only then changes memory. Two changes of this gateway running at once
// could both pass their checks against the same state, or reach memory in
// the other order than they reached the database; one at a time, what a
// change checked still holds when it commits, and memory takes the changes
// in commit order. Admin changes are rare; the certificate road never
// enters the lane.
//
// Why a local-write section: between its commit and its change of memory,
// the database is ahead of this gateway's memory. The registry sync waits
// for the sections open when it looks at memory before it reads the
// database, so it never installs a record read before a local change over
// that change (see RegistrySync).
class Lane {
 public:
  // Held for the whole of one change: its checks, its commit and its change
  // of memory.
  class Hold {
   public:
    Hold(Hold&&) = default;

   private:
    friend class Lane;
    // Gives the lane back when the hold ends (after its section closed).
    struct Owner {
      explicit Owner(Lane* l) : lane(l) {}
      Owner(Owner&& o) noexcept : lane(std::exchange(o.lane, nullptr)) {}
      Owner& operator=(Owner&&) = delete;
      ~Owner() {
        if (lane) lane->Leave();
      }
      Lane* lane;
    };
    Hold(Lane* lane, base::LocalWrites::Section section) : owner_(lane), section_(std::move(section)) {}
    Owner owner_;
    base::LocalWrites::Section section_;
  };

  // `units` and `writes` must outlive the lane.
  Lane(port::Units& units, base::LocalWrites& writes) : units_(units), writes_(writes) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // How long a change waits for the changes before it.
  static constexpr base::Duration kWait = base::Duration::Seconds(30);

  // Waits for the changes before, then holds the lane. Error, after kWait
  // (the database is slow or away and changes queue behind the one
  // committing): ErrLaneBusy().
  [[nodiscard]] Result<Hold> Enter();

  // Commits one change while `hold` is held: `write`, then `entries` (each
  // given the actor's id, role and signatures), then `applied`, then the
  // record hooks (see port::Units). Logs, through the actor's logger with
  // "component" `component`, "ledger_append" (debug) for each entry written,
  // or "ledger_append_failed" (error) naming the change ("change": "not
  // made"). Errors: a refusal of `write` as it came (its kind kept: not
  // found, conflict, invalid, forbidden), ErrOutcomeUnknown() as it came, and
  // every other failure as ErrChangeNotMade() (the cause is logged).
  [[nodiscard]] Result<std::vector<core::ledger::LedgerEntry>> Commit(const Hold& hold, const port::AdminActor& actor,
                                                                      std::string_view component,
                                                                      const port::UnitWrites& write,
                                                                      std::vector<core::ledger::NewEntryParams> entries,
                                                                      const port::UnitApplied& applied = {});

 private:
  void Leave();

  port::Units& units_;
  base::LocalWrites& writes_;
  // Held by one change at a time, across its commit. A flag under a mutex
  // rather than a timed mutex: the thread sanitizer does not see the timed
  // lock's acquisition (pthread_mutex_clocklock) and would report every
  // release.
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;
};

}  // namespace kovrin::admin
