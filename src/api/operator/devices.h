// Enrolled workstation clients: listing and reading, the signed approval,
// revocation and deletion, renaming and ownership.
#pragma once

#include <vector>

#include "api/operator/family.h"

namespace kovrin::api::operators {

class DeviceRoutes {
 public:
  explicit DeviceRoutes(const Family& f) : f_(f) {}
  DeviceRoutes(const DeviceRoutes&) = delete;
  DeviceRoutes& operator=(const DeviceRoutes&) = delete;

  // The handlers, by pattern; they need this object to outlive them.
  std::vector<Served> Handlers();

 private:
  Response ListEnrolledDevices(Request& req);
  Response GetEnrolledDevice(Request& req);
  Response ApproveEnrolledDevice(Request& req);
  Response RevokeEnrolledDevice(Request& req);
  Response UpdateEnrolledDevice(Request& req);
  Response DeleteEnrolledDevice(Request& req);

  const Family& f_;
};

}  // namespace kovrin::api::operators
