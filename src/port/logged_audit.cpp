/*
 * Makes one append to the ledger, logs its outcome from the same parameters, and hands the
 * ledger's result back unchanged in both cases.
 */
#include "port/logged_audit.h"

#include <vector>

namespace kovrin::port {

Result<core::ledger::LedgerEntry> AppendAndLog(AuditAppender& ledger, const core::ledger::NewEntryParams& p,
                                               const logging::Logger& log, const AppendLogOptions& options) {
  auto entry = ledger.Append(p);
  std::vector<logging::Attr> attrs;
  if (!entry) {
    // With id_key "resource_id" and failure_id_key "session_id", a failure names "session_id" and
    // a success "resource_id". Both empty leaves the ID out.
    const std::string& id_key = options.failure_id_key.empty() ? options.id_key : options.failure_id_key;
    attrs.push_back({"action", p.Action});
    if (options.failure_resource_type) attrs.push_back({"resource_type", p.ResourceType});
    if (!id_key.empty()) attrs.push_back({id_key, p.ResourceID});
    if (options.actor) attrs.push_back({"actor", p.ActorKeyID});
    if (!options.change.empty()) attrs.push_back({"change", options.change});
    attrs.push_back({"error", entry.error().message()});
    log.LogAttrs(logging::Level::kError, "ledger_append_failed", attrs);
    return entry;
  }
  // The level is checked first so that no attributes are built for a line that would be dropped.
  // The sequence number exists only from here on, after the failure branch has returned.
  if (options.log_success && log.Enabled(logging::Level::kDebug)) {
    attrs.push_back({"seq", entry->Sequence});
    attrs.push_back({"action", p.Action});
    attrs.push_back({"resource_type", p.ResourceType});
    if (!options.id_key.empty()) attrs.push_back({options.id_key, p.ResourceID});
    if (options.actor) attrs.push_back({"actor", p.ActorKeyID});
    log.LogAttrs(logging::Level::kDebug, "ledger_append", attrs);
  }
  return entry;
}

}  // namespace kovrin::port
