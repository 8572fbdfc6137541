// "Append and log": every writer of the ledger that goes on when its entry
// could not be written logs the failure the same way, through this one home.
#pragma once

#include <string>

#include "base/error.h"
#include "core/ledger/entry.h"
#include "logging/logging.h"
#include "port/audit_log.h"

namespace kovrin::port {

// What the two log lines of an append name. Both lines name the members in
// this order: "seq" (success only), "action", "resource_type", the entry's
// ResourceID, "actor", "change" (failure only), "error" (failure only). The
// defaults are those of an admin change.
struct AppendLogOptions {
  // The key of the entry's ResourceID ("request_id" for the engine's
  // entries); "" leaves it out.
  std::string id_key = "resource_id";
  // The key of the ResourceID in the failure line when it differs from
  // id_key (a browser login names "session_id"); "" keeps id_key.
  std::string failure_id_key;
  // "resource_type" in the failure line (the success line always has it).
  bool failure_resource_type = true;
  // "actor" (the entry's ActorKeyID) in both lines.
  bool actor = true;
  // "change" in the failure line: what becomes of the caller's change; ""
  // leaves it out.
  std::string change = "stands without its ledger entry";
  // "ledger_append" (debug) after a good append.
  bool log_success = true;
};

// Appends `p` to `ledger` and returns what the ledger returned, logging
// through `log`: "ledger_append" (debug, when asked) on success,
// "ledger_append_failed" (error) on failure. The caller decides what a
// failure means for its answer.
[[nodiscard]] Result<core::ledger::LedgerEntry> AppendAndLog(AuditAppender& ledger,
                                                             const core::ledger::NewEntryParams& p,
                                                             const logging::Logger& log,
                                                             const AppendLogOptions& options = {});

}  // namespace kovrin::port
