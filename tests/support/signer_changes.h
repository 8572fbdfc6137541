// The admin changes of signers (admin::Signers) for tests, as the gateway
// builds them: on the registry and the units a test gives, with a lane (and
// local-write sections) of their own.
#pragma once

#include <memory>
#include <optional>

#include "adapter/repo/signer_registry.h"
#include "admin/lane.h"
#include "admin/signers.h"
#include "base/local_writes.h"
#include "base/time.h"
#include "logging/logging.h"
#include "port/cert_validator.h"
#include "port/payload_signer.h"
#include "port/record_writes.h"
#include "port/units.h"

namespace kovrin::testing {

// Every identity-certificate question fails with "no CA cert validator
// wired": a certificate is parked.
class NoCertValidator final : public port::CertValidator {
 public:
  Result<protocol::IdentityCertValidateResponse> ValidateIdentityCert(protocol::IdentityCertValidateRequest&) override {
    return Error("no CA cert validator wired");
  }
};

struct SignerChangesOptions {
  port::CertValidator* ca = nullptr;         // none: NoCertValidator
  const port::PayloadSigner* key = nullptr;  // none: a key of its own
  Duration enroll_ttl;                       // zero: the default window
  const Clock* clock = nullptr;              // none: the system clock
  std::optional<logging::Logger> logger;     // none: the default logger
};

class SignerChangesFor {
 public:
  using Options = SignerChangesOptions;

  // `signers`, `units` and `direct` (the writes outside any unit) must
  // outlive the object.
  SignerChangesFor(port::SignerCRUD& signers, port::SignerSync& installs, port::Units& units,
                   port::RecordWrites& direct, Options o);
  SignerChangesFor(adapter::repo::SignerRegistry& signers, port::Units& units, port::RecordWrites& direct,
                   Options o = {})
      : SignerChangesFor(signers, signers, units, direct, std::move(o)) {}
  ~SignerChangesFor();

  admin::Signers& changes() { return *changes_; }
  admin::Lane& lane() { return *lane_; }
  base::LocalWrites& writes() { return writes_; }

 private:
  NoCertValidator no_ca_;
  std::unique_ptr<port::PayloadSigner> own_key_;
  base::LocalWrites writes_;
  std::unique_ptr<admin::Lane> lane_;
  std::unique_ptr<admin::Signers> changes_;
};

}  // namespace kovrin::testing
