// The other road to the first root signer, beside the enrolment token: a
// CA service's root certificates may name it.
#pragma once

#include <vector>

#include "base/bytes.h"
#include "logging/logging.h"
#include "port/admin_signers.h"
#include "port/root_guard.h"
#include "port/root_lookup.h"
#include "port/signers.h"

namespace kovrin::enroll {

// The collaborators of a root promotion; each must outlive the hook.
struct RootPromotion {
  // The candidates, looked at before the guard is taken.
  const port::SignerLookup& signers;
  // The promotion itself, with its entry.
  port::SignerChanges& changes;
  // Every promotion of the process (and with Redis of every gateway) takes it.
  port::RootGuard& guard;
  // Asked again under the guard when gateways share the database (with
  // Redis); a failed check counts as a root. None: the registry alone decides.
  port::RootLookup* shared_roots = nullptr;
  logging::Logger log;
};

// The root-certificate hook of the CA hub. A gateway starts without a root
// signer; the CA names its root by announcing a certificate of the root
// phone's key. Unless an approved root exists, the first signer (in registry
// order) not yet approved whose public key is the subject public key of a
// certificate (certificates in the order given; each must parse as DER X.509;
// Ed25519 keys compared raw, P-256 keys as points) becomes root: approved,
// that certificate as its identity certificate, its verification code
// cleared; its row and its ledger entry ("PROMOTE" on "admin", via
// "ca_root_cert") committed together (port::SignerChanges::PromoteRoot). At
// most one signer per call, and one root among every call made at once: the
// check and the change are one admin change, under the guard, after a fresh
// look at the shared database. Logs "bootstrap_root_exists",
// "bootstrap_auto_promote" and "bootstrap_root_promoted", or
// "bootstrap_no_match" ("component" "bootstrap"); "bootstrap_guard_failed"
// (warn) when the guard could not be taken, and "bootstrap_root_save_failed"
// (error) when the change could not be made: nobody is promoted then, and the
// next hello of a CA tries again.
void PromoteRootFromCACerts(const RootPromotion& p, const std::vector<Bytes>& certs);

}  // namespace kovrin::enroll
