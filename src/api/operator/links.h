// The team channels, the relay archive and the relay operator console:
// root's alone.
#pragma once

#include <optional>
#include <vector>

#include "api/operator/family.h"

namespace kovrin::api::operators {

class LinkRoutes {
 public:
  explicit LinkRoutes(const Family& f) : f_(f) {}
  LinkRoutes(const LinkRoutes&) = delete;
  LinkRoutes& operator=(const LinkRoutes&) = delete;

  // The handlers, by pattern; they need this object to outlive them.
  std::vector<Served> Handlers();
  // Stand-in handlers for a gateway without the collaborator named.
  // The channel console: 501 for the channel list and the channel test.
  std::vector<Served> NotifyConsoleOff() const;
  // The relay archive: 403 unless root, then 404 with the hint that turns it on.
  std::vector<Served> ArchiveOff() const;
  // The relay operator console: 403 unless root, then 404 with its hint.
  std::vector<Served> RelayConsoleOff() const;

 private:
  Response NotifyChannels(Request& req);
  Response NotifyTest(Request& req);
  Response Archive(Request& req);
  Response RelayCustomers(Request& req);
  Response RelayDecide(Request& req);
  // The gates of the archive and the relay console routes: 403 unless root.
  std::optional<Response> ArchiveAllowed(const Request& req) const;
  std::optional<Response> RelayConsoleAllowed(const Request& req) const;

  const Family& f_;
};

}  // namespace kovrin::api::operators
