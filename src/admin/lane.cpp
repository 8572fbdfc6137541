#include "admin/lane.h"

#include <chrono>
#include <utility>

namespace kovrin::admin {
namespace {

// A refusal of the unit's own writes, which the change answers as it is (a
// record gone meanwhile, a value taken); any other failure is the database's
// or the ledger's.
bool IsRefusal(const Error& e) {
  switch (e.Kind()) {
    case base::ErrorKind::kInvalid:
    case base::ErrorKind::kNotFound:
    case base::ErrorKind::kConflict:
    case base::ErrorKind::kForbidden:
      return true;
    default:
      return false;
  }
}

}  // namespace

const Error& ErrLaneBusy() {
  static const Error e =
      Error::Sentinel("admin changes are queued behind a slow database: try again", base::ErrorKind::kUnavailable);
  return e;
}

Result<Lane::Hold> Lane::Enter() {
  // The section opens only once the lane is ours: a change waiting for the
  // lane has changed nothing yet, and the sync need not wait for it.
  {
    std::unique_lock lock(mu_);
    if (!free_.wait_for(lock, std::chrono::milliseconds(kWait.Milliseconds()), [this] { return !held_; })) {
      return ErrLaneBusy();
    }
    held_ = true;
  }
  return Hold(this, writes_.Enter());
}

void Lane::Leave() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  free_.notify_one();
}

Result<std::vector<core::ledger::LedgerEntry>> Lane::Commit(const Hold& hold, const port::AdminActor& actor,
                                                            std::string_view component, const port::UnitWrites& write,
                                                            std::vector<core::ledger::NewEntryParams> entries,
                                                            const port::UnitApplied& applied) {
  (void)hold;  // the proof that the caller holds the lane
  for (core::ledger::NewEntryParams& p : entries) {
    p.ActorKeyID = actor.Signer.SignerID;
    p.ActorRole = actor.Signer.Role;
    p.Signatures = actor.Signatures;
  }
  const logging::Logger log = actor.Log.With({{"component", component}});
  auto done = units_.Commit(write, entries, applied);
  if (done) {
    if (log.Enabled(logging::Level::kDebug)) {
      for (const core::ledger::LedgerEntry& e : *done) {
        log.Debug("ledger_append", {{"seq", e.Sequence},
                                    {"action", e.Action},
                                    {"resource_type", e.ResourceType},
                                    {"resource_id", e.ResourceID},
                                    {"actor", e.ActorKeyID}});
      }
    }
    return done;
  }
  const Error& why = done.error();
  // A refusal of the writes is the change's answer, not a failure of ours.
  if (IsRefusal(why)) return why;
  for (const core::ledger::NewEntryParams& p : entries) {
    log.Error("ledger_append_failed", {{"action", p.Action},
                                       {"resource_type", p.ResourceType},
                                       {"resource_id", p.ResourceID},
                                       {"actor", p.ActorKeyID},
                                       {"change", "not made"},
                                       {"error", why.message()}});
  }
  if (entries.empty()) log.Error("record_write_failed", {{"actor", actor.Signer.SignerID}, {"error", why.message()}});
  if (why.Is(port::ErrOutcomeUnknown())) return why;
  return port::ErrChangeNotMade();
}

}  // namespace kovrin::admin
