// What the gateway does with what a CA service announces.
#pragma once

#include <vector>

#include "base/bytes.h"
#include "logging/logging.h"
#include "port/record_store.h"
#include "port/signers.h"

namespace kovrin::gateway {

// The root-certificate hook of the CA hub: the first start-up of a gateway
// has no root signer; the CA names its root by announcing certificates that
// hold the root phone's public key. Unless an approved root exists, the
// first signer (in registry order) not yet approved whose public key occurs
// as one run of bytes inside a certificate (certificates in the order given)
// becomes root: approved, that certificate as its identity certificate, its
// verification code cleared, saved. At most one signer per call. Logs
// "bootstrap_root_exists", "bootstrap_auto_promote" and
// "bootstrap_root_promoted", or "bootstrap_no_match" (component
// "bootstrap").
void PromoteRootFromCACerts(port::SignerCRUD& signers, port::RecordStore& store, const logging::Logger& log,
                            const std::vector<Bytes>& certs);

}  // namespace kovrin::gateway
