/*
 * Turns the admin actions' firewall requests into runs of the configured hook. Allow and Revoke
 * both pass through Run, which parses the address, stamps the grant and hands it to the hook
 * runner. BuildNetGranter decides at start whether there is a granter at all.
 */
#include "gateway/net_granter.h"

namespace kovrin::gateway {

port::HookOutcome NetGranter::Run(std::stop_token cancel, bool allow, std::string_view grant_id,
                                  std::string_view prefix, std::string_view actor_id, base::Time until) {
  auto parsed = netaccess::ParseAddress(prefix);
  // A text that does not parse ends here with the parse error, before the hook is started.
  if (!parsed) return {"", parsed.error()};
  netaccess::Grant grant;
  grant.ID = std::string(grant_id);
  grant.Prefix = *parsed;
  grant.ActorID = std::string(actor_id);
  grant.GrantedAt = clock_.Now();
  // A revoked grant ends the moment it is stamped: GrantedAt 12:00 gives ExpiresAt 12:00. The
  // empty time that Revoke passes as `until` is not read.
  grant.ExpiresAt = allow ? until : grant.GrantedAt;
  return allow ? g_.Allow(std::move(cancel), grant) : g_.Revoke(std::move(cancel), grant);
}

port::HookOutcome NetGranter::Allow(std::stop_token cancel, std::string_view grant_id, std::string_view prefix,
                                    std::string_view actor_id, base::Time until) {
  return Run(std::move(cancel), true, grant_id, prefix, actor_id, until);
}

port::HookOutcome NetGranter::Revoke(std::stop_token cancel, std::string_view grant_id, std::string_view prefix,
                                     std::string_view actor_id) {
  return Run(std::move(cancel), false, grant_id, prefix, actor_id, base::Time());
}

Result<std::string> NetGranter::CheckAddress(std::string_view text) const {
  auto parsed = netaccess::ParseAddress(text);
  if (!parsed) return parsed.error();
  // Returns the parsed form, not the caller's text, so what is shown or stored matches what Run
  // later parses.
  return parsed->String();
}

base::Duration NetGranter::Window(base::Duration requested) const { return g_.config().ClampTTL(requested); }

std::unique_ptr<port::NetworkGranter> BuildNetGranter(const config::NetAccessConfig& cfg,
                                                      const logging::Logger& log) {
  netaccess::Config nc;
  nc.Hook = cfg.Hook;
  nc.DefaultTTL = cfg.DefaultTTL;
  nc.MaxTTL = cfg.MaxTTL;
  nc.Timeout = cfg.Timeout;
  nc.Env = cfg.Env;
  auto granter = netaccess::Granter::New(std::move(nc));
  if (!granter) {
    // Having no hook is an ordinary setup, so it is not logged. Both failures return null, which
    // the holder must test for.
    if (granter.error().Is(netaccess::ErrNotConfigured())) return nullptr;
    log.Error("netaccess_hook_unusable",
              {{"hook", cfg.Hook},
               {"err", granter.error()},
               {"effect", "the open-the-firewall action will refuse until this is fixed"}});
    return nullptr;
  }
  // Read back from the granter because the lengths in force may differ from those in `cfg`.
  const netaccess::Config& effective = granter->config();
  log.Info("netaccess_hook_ready", {{"hook", effective.Hook},
                                    {"default_ttl", effective.DefaultTTL.String()},
                                    {"max_ttl", effective.MaxTTL.String()}});
  return std::make_unique<NetGranter>(std::move(*granter));
}

}  // namespace kovrin::gateway
