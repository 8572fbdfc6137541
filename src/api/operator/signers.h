// Signers: the listing, the approval of a pending signer (with its
// verification code and, when given, an identity certificate the CA is asked
// about), revocation, renaming, the upload of a role grant and the re-check
// of identity certificates when a CA connects (signers.cpp, identity.cpp).
#pragma once

#include <vector>

#include "api/operator/family.h"

namespace kovrin::api::operators {

class SignerRoutes {
 public:
  explicit SignerRoutes(const Family& f) : f_(f) {}
  SignerRoutes(const SignerRoutes&) = delete;
  SignerRoutes& operator=(const SignerRoutes&) = delete;

  // The handlers, by pattern; they need this object to outlive them.
  std::vector<Served> Handlers();
  // The CA link's CA-ready hook: asks again about every parked and every
  // unverified identity certificate (port::SignerChanges::RecheckIdentityCerts).
  void RevalidatePendingIdentityCerts();

 private:
  Response ListSigners(Request& req);
  Response ApproveSigner(Request& req);
  Response RevokeSigner(Request& req);
  Response UpdateSigner(Request& req);
  Response SignerRoleGrant(Request& req);

  const Family& f_;
};

}  // namespace kovrin::api::operators
