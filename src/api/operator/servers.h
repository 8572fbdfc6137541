// The server inventory: admins read and edit it, super_admin and root
// create, delete and move servers, a device sees the servers its rules reach.
#pragma once

#include <vector>

#include "api/operator/family.h"

namespace kovrin::api::operators {

class ServerRoutes {
 public:
  explicit ServerRoutes(const Family& f) : f_(f) {}
  ServerRoutes(const ServerRoutes&) = delete;
  ServerRoutes& operator=(const ServerRoutes&) = delete;

  // The handlers, by pattern; they need this object to outlive them.
  std::vector<Served> Handlers();

 private:
  Response CreateServer(Request& req);
  Response ListServers(Request& req);
  Response GetServer(Request& req);
  Response UpdateServer(Request& req);
  Response DeleteServer(Request& req);
  Response MoveServer(Request& req);

  const Family& f_;
};

}  // namespace kovrin::api::operators
