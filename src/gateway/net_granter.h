// The firewall granter that the admin actions hold: the hook runner behind
// the NetworkGranter port.
#pragma once

#include <memory>

#include "base/time.h"
#include "config/config.h"
#include "logging/logging.h"
#include "netaccess/netaccess.h"
#include "port/network_granter.h"

namespace kovrin::gateway {

// Thread-safe; holds no state beyond the hook runner.
class NetGranter final : public port::NetworkGranter {
 public:
  explicit NetGranter(netaccess::Granter granter, const base::Clock& clock = base::SystemClock())
      : g_(std::move(granter)), clock_(clock) {}

  // The prefix text goes through CheckAddress's rules again, so nothing but
  // a canonical single address reaches the hook.
  port::HookOutcome Allow(std::stop_token cancel, std::string_view grant_id, std::string_view prefix,
                          std::string_view actor_id, base::Time until) override;
  Result<std::string> CheckAddress(std::string_view text) const override;
  port::HookOutcome Revoke(std::stop_token cancel, std::string_view grant_id, std::string_view prefix,
                           std::string_view actor_id) override;
  base::Duration Window(base::Duration requested) const override;

  const netaccess::Granter& granter() const { return g_; }

 private:
  port::HookOutcome Run(std::stop_token cancel, bool allow, std::string_view grant_id, std::string_view prefix,
                        std::string_view actor_id, base::Time until);

  const netaccess::Granter g_;
  const base::Clock& clock_;
};

// The granter of the [netaccess] settings, or none: none without a hook (no
// log), or with an unusable one ("netaccess_hook_unusable", error); a usable
// one logs "netaccess_hook_ready" with the effective grant lengths. `log`
// carries "component" "netaccess".
std::unique_ptr<port::NetworkGranter> BuildNetGranter(const config::NetAccessConfig& cfg, const logging::Logger& log);

}  // namespace kovrin::gateway
