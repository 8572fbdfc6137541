/*
 * Keeps the freeze state with its history and gives events their JSON form. TriggerSoftFreeze and
 * Unfreeze test the present state and change it under one write lock, and both go through
 * RecordLocked, which keeps state, history and hook calls in step. Readers take the shared lock
 * and leave with a copy.
 */
#include "freeze/freeze.h"

#include <mutex>
#include <utility>

namespace kovrin::freeze {

std::string_view String(State s) {
  switch (s) {
    case State::kNormal:
      return "normal";
    case State::kSoftFreeze:
      return "soft_freeze";
    case State::kHardFreeze:
      return "hard_freeze";
  }
  // Reachable because ReadJSON casts whatever number it has read: a state of 7 ends here.
  return "unknown";
}

void WriteJSON(json::Writer& w, const FreezeEvent& e) {
  w.BeginObject();
  w.Field("state", static_cast<int>(e.State));
  w.Field("reason", e.Reason);
  w.Field("details", e.Details);
  w.Field("timestamp", e.Timestamp);
  w.FieldOmitEmpty("actor_id", e.ActorID);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, FreezeEvent& e) {
  // Starts from the event's present state, so the event keeps it if the read leaves `state` alone.
  int state = static_cast<int>(e.State);
  r.Field("state", state);
  e.State = static_cast<State>(state);
  r.Field("reason", e.Reason);
  r.Field("details", e.Details);
  r.Field("timestamp", e.Timestamp);
  r.Field("actor_id", e.ActorID);
}

bool CanFreeze(core::access::Role role) { return role.IsSuperAdminOrAbove(); }

Manager::Manager(const Clock& clock) : clock_(clock) {}

void Manager::SetOnChange(Hook hook) {
  // Waits for a change in progress, so once this returns the old hook is no longer running.
  std::unique_lock lock(mu_);
  hook_ = std::move(hook);
}

State Manager::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

// Takes the lock through State(), so neither this nor IsHardFrozen may be called with mu_ held.
bool Manager::IsFrozen() const { return State() != State::kNormal; }

bool Manager::IsHardFrozen() const { return State() == State::kHardFreeze; }

// A normal state is asked about as "soft"; that there is nothing to lift shows only in Unfreeze.
bool Manager::CanUnfreeze(core::access::Role role) const { return role.CanUnfreeze(IsHardFrozen() ? "hard" : "soft"); }

Status Manager::TriggerSoftFreeze(std::string_view reason, std::string_view details) {
  std::unique_lock lock(mu_);
  // Only the hard freeze is refused: two soft triggers in a row leave two events and call the hook
  // twice.
  if (state_ == State::kHardFreeze) {
    return Error::Of(base::ErrorKind::kConflict, "cannot soft freeze: already in hard freeze");
  }
  RecordLocked(State::kSoftFreeze, FreezeEvent{.State = State::kSoftFreeze,
                                               .Reason = std::string(reason),
                                               .Details = std::string(details),
                                               .Timestamp = clock_.Now()});
  return Ok();
}

Status Manager::Unfreeze(std::string_view actor_id, std::string_view details) {
  std::unique_lock lock(mu_);
  // Tested under the lock that covers the change: of two simultaneous calls one records an event
  // and the other gets the conflict.
  if (state_ == State::kNormal) return Error::Of(base::ErrorKind::kConflict, "system is not frozen");
  RecordLocked(State::kNormal, FreezeEvent{.State = State::kNormal,
                                           .Reason = std::string(kTriggerManual),
                                           .Details = std::string(details),
                                           .Timestamp = clock_.Now(),
                                           .ActorID = std::string(actor_id)});
  return Ok();
}

void Manager::RecordLocked(freeze::State state, FreezeEvent event) {
  state_ = state;
  // Stored before the hook runs, because the hook is given a reference to the stored event. A
  // later push_back may move it, so a hook that needs it longer must copy it.
  events_.push_back(std::move(event));
  // The hook runs under the write lock on purpose, so that its calls follow
  // the order of the changes.
  if (hook_) hook_(state_, events_.back());
}

std::vector<FreezeEvent> Manager::Events() const {
  std::shared_lock lock(mu_);
  return events_;
}

}  // namespace kovrin::freeze
