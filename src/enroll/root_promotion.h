// The other road to the first root signer, beside the enrolment token: a
// CA service's root certificates may name it.
#pragma once

#include <vector>

#include "base/bytes.h"
#include "logging/logging.h"
#include "port/audit_log.h"
#include "port/record_store.h"
#include "port/root_guard.h"
#include "port/root_lookup.h"
#include "port/signers.h"

namespace kovrin::enroll {

// The collaborators of a root promotion; each must outlive the hook.
struct RootPromotion {
  port::RootCandidates& signers;
  port::RecordStore& store;
  // Every promotion of the process (and with Redis of every gateway) takes it.
  port::RootGuard& guard;
  // Asked again under the guard when gateways share the database (with
  // Redis); a failed check counts as a root. None: the registry alone decides.
  port::RootLookup* shared_roots = nullptr;
  // Receives the "PROMOTE" entry; none: no entry.
  port::AuditAppender* ledger = nullptr;
  logging::Logger log;
};

// The root-certificate hook of the CA hub. A gateway starts without a root
// signer; the CA names its root by announcing a certificate of the root
// phone's key. Unless an approved root exists, the first signer (in registry
// order) not yet approved whose public key is the subject public key of a
// certificate (certificates in the order given; each must parse as DER X.509;
// Ed25519 keys compared raw, P-256 keys as points) becomes root: approved,
// that certificate as its identity certificate, its verification code
// cleared; saved, and recorded in the ledger ("PROMOTE" on "admin", via
// "ca_root_cert"). At most one signer per call, and one root among every
// call made at once: the check and the change are one registry operation,
// under the guard, after a fresh look at the shared database. Logs
// "bootstrap_root_exists", "bootstrap_auto_promote" and
// "bootstrap_root_promoted", or "bootstrap_no_match" ("component"
// "bootstrap"); "bootstrap_guard_failed" (warn) when the guard could not be
// taken, and nobody is promoted then.
void PromoteRootFromCACerts(const RootPromotion& p, const std::vector<Bytes>& certs);

}  // namespace kovrin::enroll
