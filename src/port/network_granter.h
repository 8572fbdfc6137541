// Opening and closing the firewall for one client address: what the signed
// admin actions call. The gateway does not touch a firewall itself; it runs
// the operator's hook program. Absent (no granter at all) when no usable hook
// is configured, and the actions then refuse.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace kovrin::port {

// What one hook run gave: its combined output (trimmed, at most 4096 bytes
// and a truncation mark) and whether it succeeded. The output is kept on
// failure too, for the administrator to read.
struct HookOutcome {
  std::string Output;
  // Ok, or "network access hook failed: <cause>" (exit status, time-out,
  // program that would not start), or a refused argument (nothing ran).
  Status Result;
};

// Thread-safe: concurrent calls run concurrent hook processes.
class NetworkGranter {
 public:
  virtual ~NetworkGranter() = default;

  // Runs the hook with "allow" for `prefix` (a single address as CheckAddress
  // gives it) until `until`. Stopping `cancel` kills the hook.
  virtual HookOutcome Allow(std::stop_token cancel, std::string_view grant_id, std::string_view prefix,
                            std::string_view actor_id, base::Time until) = 0;
  // The single-address prefix of `text` in canonical form ("203.0.113.7/32"),
  // or the message shown to the administrator.
  virtual Result<std::string> CheckAddress(std::string_view text) const = 0;
  // Runs the hook with "revoke"; the expiry it sees is now. `grant_id` may be
  // empty (a grant whose id is not known).
  virtual HookOutcome Revoke(std::stop_token cancel, std::string_view grant_id, std::string_view prefix,
                             std::string_view actor_id) = 0;
  // The grant length for a requested one: the default for zero or less, else
  // at most the maximum.
  virtual base::Duration Window(base::Duration requested) const = 0;
};

}  // namespace kovrin::port
