// Whether the gateway already has a root signer: decides whether the
// root-enrolment road is open.
#pragma once

#include "base/error.h"

namespace kovrin::port {

// Thread-safe.
class RootLookup {
 public:
  virtual ~RootLookup() = default;
  // True when a signer with the role "root" is stored, approved or not.
  // Errors are the database's; callers that must fail closed treat an error
  // as an existing root.
  [[nodiscard]] virtual Result<bool> HasRoot() = 0;
};

}  // namespace kovrin::port
