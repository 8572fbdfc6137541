// The freeze: an emergency brake an admin pulls on this gateway process.
// While frozen, new certificate requests and most client and phone routes are
// refused. The state lives only in this process's memory (a restart begins
// normal) and every change is recorded as an event and told to one hook.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rw_mutex.h"
#include "base/time.h"
#include "core/access/role.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::freeze {

enum class State : int {
  kNormal = 0,
  kSoftFreeze = 1,  // super_admin or root may lift it
  kHardFreeze = 2,  // only root may lift it; no operation enters it
};

// "normal", "soft_freeze", "hard_freeze"; "unknown" for any other value.
std::string_view String(State s);

// What caused a change; the system uses "manual" for every change.
using TriggerReason = std::string;
inline constexpr std::string_view kTriggerManual = "manual";

struct FreezeEvent {
  freeze::State State = freeze::State::kNormal;  // the new state; JSON writes its number
  TriggerReason Reason;
  std::string Details;  // the free text the admin typed
  Time Timestamp;
  std::string ActorID;  // who unfroze; empty for a freeze
  bool operator==(const FreezeEvent&) const = default;
};

void WriteJSON(json::Writer& w, const FreezeEvent& e);
void ReadJSON(json::ObjectReader& r, FreezeEvent& e);

// Whether `role` may freeze the gateway: super_admin or root.
bool CanFreeze(core::access::Role role);

// The freeze state of this process. Thread-safe.
class Manager {
 public:
  // Called after every change with the new state and its event, while the
  // manager's write lock is held: calls are serialised and see the changes
  // in order, and the hook must not call back into the manager.
  using Hook = std::function<void(freeze::State, const FreezeEvent&)>;

  // Starts normal, with no events and no hook. `clock` must outlive the manager.
  explicit Manager(const Clock& clock = base::SystemClock());
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces the hook (an empty function removes it).
  void SetOnChange(Hook hook);

  freeze::State State() const;
  bool IsFrozen() const;  // the state is not normal
  bool IsHardFrozen() const;

  // Whether `role` may lift the current freeze: CanUnfreeze of the role for
  // "hard" while hard-frozen, else for "soft".
  bool CanUnfreeze(core::access::Role role) const;

  // Enters (or stays in) the soft freeze, with an event {soft, reason,
  // details, now} and a hook call; also when already soft. Error while
  // hard-frozen: "cannot soft freeze: already in hard freeze".
  [[nodiscard]] Status TriggerSoftFreeze(std::string_view reason, std::string_view details);

  // Returns to normal, with an event {normal, "manual", details, now,
  // actor_id} and a hook call. Error when normal: "system is not frozen".
  [[nodiscard]] Status Unfreeze(std::string_view actor_id, std::string_view details);

  // Every event so far, oldest first.
  std::vector<FreezeEvent> Events() const;

 private:
  void RecordLocked(freeze::State state, FreezeEvent event);

  const Clock& clock_;
  // Writer-preferring: the freeze check on every request must not hold off a
  // change.
  mutable base::RWMutex mu_;
  freeze::State state_ = freeze::State::kNormal;  // guarded by mu_
  std::vector<FreezeEvent> events_;  // guarded by mu_
  Hook hook_;  // guarded by mu_; called with mu_ held for writing
};

}  // namespace kovrin::freeze
