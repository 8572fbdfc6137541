// The offline subcommand `audit-open`: opens an exported copy of the push
// relay's notification archive with the gateway's audit key and prints each
// record that opens as one JSON line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kovrin::cmd {

inline constexpr const char* kDefaultAuditKeyPath = "/var/lib/kovrin/audit_key.pem";

// Runs the subcommand on the arguments after "audit-open" (the export file,
// then optionally the audit key path) and returns the exit status: 0 after a
// complete read (also when some lines failed), 1 for a missing or unloadable
// key, an export that does not open, a failed read or write, 2 without
// arguments. Records go to `out`, every diagnostic to `err`.
int RunAuditOpen(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace kovrin::cmd
