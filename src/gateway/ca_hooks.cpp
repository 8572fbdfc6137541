/*
 * Gives the root role to a pending signer whose stored key bytes occur in one of the given
 * certificates. One listing of the signers serves both the root test and the choice of candidates,
 * and UpdateIfPresent tests the current record again before changing it. The first change made
 * ends the call.
 */
#include "gateway/ca_hooks.h"

#include <algorithm>

namespace kovrin::gateway {

void PromoteRootFromCACerts(port::SignerCRUD& signers, port::RecordStore& store, const logging::Logger& log,
                            const std::vector<Bytes>& certs) {
  const logging::Logger blog = log.With({{"component", "bootstrap"}});
  const auto all = signers.List();
  for (const auto& s : all) {
    if (s->Role == "root" && s->Approved) {
      blog.Info("bootstrap_root_exists", {{"ignored_root_certs", certs.size()}});
      return;
    }
  }
  for (const Bytes& cert : certs) {
    for (const auto& s : all) {
      // std::search finds an empty pattern at the very start, so a signer without a key would
      // match any non-empty certificate.
      if (s->Approved || s->PublicKey.empty()) continue;
      if (std::search(cert.begin(), cert.end(), s->PublicKey.begin(), s->PublicKey.end()) == cert.end()) continue;
      blog.Info("bootstrap_auto_promote", {{"signer_id", s->SignerID}, {"name", s->Name}});
      const Bytes key = s->PublicKey;
      // Changed and saved under the registry's write lock, and only while the
      // record is still the pending one with that key.
      const bool done = signers.UpdateIfPresent(
          s->SignerID, [&](const core::signer::SignerRecord& cur) { return !cur.Approved && cur.PublicKey == key; },
          [&](core::signer::SignerRecord& rec) {
            rec.Role = "root";
            rec.Approved = true;
            rec.IdentityCert = cert;
            rec.VerificationCode.clear();
            (void)store.SaveSigner(rec);
          });
      // The record was gone, approved or given another key since the listing; the search goes on
      // with the next signer.
      if (!done) continue;
      blog.Info("bootstrap_root_promoted", {{"signer_id", s->SignerID}, {"identity_cert_bytes", cert.size()}});
      return;
    }
  }
  blog.Info("bootstrap_no_match", {{"root_certs", certs.size()}});
}

}  // namespace kovrin::gateway
