// For tests only: sealing with a given ephemeral key instead of a fresh one,
// so sealed bytes can be compared with vectors made elsewhere. A sealed
// message must never reuse an ephemeral key; the gateway itself always calls
// SealForDevice.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/keys.h"

namespace kovrin::adapter::push {

// SealForDevice with `ephemeral` (a P-256 private key) as the ephemeral key.
Result<Bytes> SealWithEphemeralKey(ByteView recipient, ByteView plaintext, const crypto::Key& ephemeral);

}  // namespace kovrin::adapter::push
