// Checking a gateway signature the way a peer does: Python's `cryptography`
// rebuilds the canonical JSON from the message as sent, hashes it and
// verifies the signature with the gateway's public key.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/strings.h"
#include "port/payload_signer.h"
#include "support/run_command.h"

namespace kovrin::testing {

// "ok" when `signature` over the SHA-256 of the canonical form of the plain
// JSON `message` (members sorted, "gateway_sig" left out) verifies with the
// DER public key `spki` by `key_type`; else the peer's complaint.
inline std::string PeerVerifyGatewaySignature(const std::string& message, const std::string& key_type, ByteView spki,
                                              ByteView signature) {
  const auto r =
      RunPython(R"(
import sys, json, hashlib
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils
key_type, spki, sig = sys.stdin.readline().split()
msg = json.loads(sys.stdin.read())
msg.pop("gateway_sig", None)
canonical = json.dumps(msg, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
digest = hashlib.sha256(canonical).digest()
key = serialization.load_der_public_key(bytes.fromhex(spki))
try:
    if key_type == "ed25519":
        key.verify(bytes.fromhex(sig), digest)
    else:
        key.verify(bytes.fromhex(sig), digest, ec.ECDSA(utils.Prehashed(hashes.SHA256())))
    print("ok")
except Exception as e:
    print("bad signature", type(e).__name__)
)",
                StrCat(key_type, " ", base::HexEncode(spki), " ", base::HexEncode(signature), "\n", message));
  if (r.exit_code != 0) return StrCat("peer failed with status ", r.exit_code);
  return std::string(base::TrimSpace(r.out));
}

}  // namespace kovrin::testing
