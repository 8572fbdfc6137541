// Filling a message's "gateway_sig": the one way the gateway signs its own
// messages.
#pragma once

#include <functional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "gatewaykey/signer.h"
#include "protocol/canonical.h"
#include "protocol/messages.h"

namespace kovrin::gatewaykey {

// The current time in UTC, cut to the whole second: the time of every
// signature the gateway makes.
Time SignedAt(const Clock& clock = base::SystemClock());

// Signs the canonical hash that `hash` computes and stores the signature
// through `set`. An all-empty signature is stored first, so no earlier
// signature survives a failure. Errors: "gatewaykey: nil signer" (nothing
// stored), "sign: <cause>".
Status SignPayloadWith(const Signer* key, const std::function<base::Sha256Digest()>& hash,
                       const std::function<void(protocol::GatewaySignature)>& set,
                       const Clock& clock = base::SystemClock());

// Signs a message with a GatewaySig member. Fill every other member first:
// the signature covers them as they stand now.
template <class Msg>
Status SignPayload(const Signer* key, Msg& msg, const Clock& clock = base::SystemClock()) {
  return SignPayloadWith(
      key, [&msg] { return protocol::CanonicalHash(msg); },
      [&msg](protocol::GatewaySignature s) { msg.GatewaySig = std::move(s); }, clock);
}

}  // namespace kovrin::gatewaykey
