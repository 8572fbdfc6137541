// The admin changes as the APIs and the action catalogue see them: who acts,
// and what every change promises. One implementation (src/admin) makes each
// change once, whichever surface asked for it; the surfaces decode, call and
// encode.
//
// Every change runs one at a time on this gateway: it checks the live state,
// commits its record writes and its ledger entries as one unit
// (port/units.h), and only then changes memory (the registries, the engine's
// rule list, the freeze state, a console's copy). So a change that fails
// leaves memory, rows and ledger as they were, and a change answered as made
// is in memory, in its rows and in the ledger. Refusals carry the kind the
// surfaces answer by (api::common::StatusOf).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "core/ledger/entry.h"
#include "core/signer/signer.h"
#include "logging/logging.h"

namespace kovrin::port {

// Where a change was asked for. The few refusals whose texts differ between
// the client and phone API's admin routes and the signed actions say which.
enum class AdminSurface {
  kRoute,   // a route of the client and phone API, signed by the caller's key
  kAction,  // a signed admin action (the browser console or a phone proposal)
};

// Who makes a change, and what its ledger entries carry.
struct AdminActor {
  // The approved signer acting (for an action, its approver), as the
  // surface found it.
  core::signer::SignerRecord Signer;
  // The signatures every entry of the change carries: the approver's
  // signature of an action, an admin's signed confirmation of a device
  // change, or the signer's id and role without signature bytes.
  std::vector<core::ledger::Signature> Signatures;
  AdminSurface Surface = AdminSurface::kRoute;
  // The request's logger; the change adds its own "component".
  logging::Logger Log = logging::Default();
};

// The one signature of a change asked for on a route of the client and phone
// API: the signer's id and role, no signature bytes, signed `at`.
inline std::vector<core::ledger::Signature> RouteSignature(const core::signer::SignerRecord& s, Time at) {
  return {core::ledger::Signature{s.SignerID, s.Role, {}, at}};
}

// "the change was not made: it could not be recorded": the unit of a change
// failed in the database or the ledger; nothing of it stands. Kind kInternal.
// Compare with Is().
inline const Error& ErrChangeNotMade() {
  static const Error e =
      Error::Sentinel("the change was not made: it could not be recorded", base::ErrorKind::kInternal);
  return e;
}

}  // namespace kovrin::port
