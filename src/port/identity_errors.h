// The fixed error that both peer registries give when an id that is already
// known is presented with another key.
#pragma once

#include "base/error.h"

namespace kovrin::port {

// "identity already registered with a different key": Register of the signer
// registry and Enroll of the device registry, for an existing id whose stored
// key does not match. The same value from both; compare with Is().
inline const Error& ErrIdentityKeyMismatch() {
  static const Error e =
      Error::Sentinel("identity already registered with a different key", base::ErrorKind::kConflict);
  return e;
}

}  // namespace kovrin::port
