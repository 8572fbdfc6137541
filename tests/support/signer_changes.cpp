/*
 * Wires an admin::Signers to the given registry and units, filling each option left out with a
 * default.
 */
#include "support/signer_changes.h"

#include "support/test_signer.h"

namespace kovrin::testing {

SignerChangesFor::SignerChangesFor(port::SignerCRUD& signers, port::SignerSync& installs, port::Units& units,
                                   port::RecordWrites& direct, Options o) {
  // Made before the Deps below, which dereference it when no key is given.
  if (o.key == nullptr) own_key_ = TestSigner::Generate();
  // The lane must exist before changes_, which is handed a reference to it; members are destroyed
  // in reverse order, so changes_ goes first.
  lane_ = std::make_unique<admin::Lane>(units, writes_);
  changes_ = std::make_unique<admin::Signers>(
      admin::Signers::Deps{.signers = signers,
                           .installs = installs,
                           .lane = *lane_,
                           .direct = direct,
                           .ca = o.ca != nullptr ? *o.ca : no_ca_,
                           .key = o.key != nullptr ? *o.key : *own_key_,
                           .enroll_ttl = o.enroll_ttl,
                           .clock = o.clock != nullptr ? *o.clock : base::SystemClock(),
                           .logger = o.logger ? *o.logger : logging::Default()});
}

SignerChangesFor::~SignerChangesFor() = default;

}  // namespace kovrin::testing
