// The per-route guards of the client and phone API, which every family puts
// in front of its handlers as its rows in the route table name them: the
// freeze gate with the last-seen touch (F), the signer check (S) and the
// group scope (G).
#pragma once

#include <utility>

#include "adapter/httpapi/message.h"
#include "api/common/routes.h"
#include "port/freeze_state.h"
#include "port/signers.h"

namespace kovrin::api::common {

// Stateless over its two ports, which outlive it; safe to share between
// request threads.
class RouteGuards {
 public:
  RouteGuards(const port::FreezeState& freeze, port::SignerCRUD& signers) : freeze_(freeze), signers_(signers) {}

  // `h` behind the guards `route` names, the freeze gate outermost; a
  // GuardWrap for Mount.
  adapter::httpapi::Handler Wrap(const Route& route, adapter::httpapi::Handler h) const;
  // Wrap as a GuardWrap; `this` must outlive it.
  GuardWrap AsWrap() const {
    return [this](const Route& r, adapter::httpapi::Handler h) { return Wrap(r, std::move(h)); };
  }

  // F: 503 {"code": "system_frozen", "error": "system is frozen", "state"}
  // unless the state, read once before any authentication, is normal; then
  // the last-seen time, in memory only, of any signer "X-Device-Key-ID" names.
  adapter::httpapi::Handler FreezeGate(adapter::httpapi::Handler next) const;
  // S: 401 "authentication required" without an approved signer.
  adapter::httpapi::Handler RequireSigner(adapter::httpapi::Handler next) const;
  // G: a group admin's own group in "X-Scope-Group", whatever the caller sent.
  adapter::httpapi::Handler ScopeToGroup(adapter::httpapi::Handler next) const;

 private:
  const port::FreezeState& freeze_;
  port::SignerCRUD& signers_;
};

}  // namespace kovrin::api::common
