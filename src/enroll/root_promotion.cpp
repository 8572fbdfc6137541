/*
 * Makes a waiting signer root when a given certificate carries its public key. ComparableKey
 * brings certificate keys and stored signer keys to one byte form, so a match is a plain
 * comparison. The signers are listed once and their keys worked out up front; the guard is taken
 * at the first match and kept for the rest of the call. The last word lies with PromoteRoot, which
 * can still answer that a root exists or that the candidate has changed.
 */
#include "enroll/root_promotion.h"

#include <optional>

#include "core/access/signer_role.h"
#include "crypto/keys.h"
#include "enroll/enroll.h"

namespace kovrin::enroll {
namespace {

// A key in the form a certificate's key is compared in: the 32 raw bytes of
// an Ed25519 key, the 65-byte uncompressed point of a P-256 key.
std::optional<Bytes> ComparableKey(const crypto::Key& key) {
  const std::string alg = crypto::KeyAlgorithm(key);
  if (alg == "ed25519") {
    if (auto raw = crypto::Ed25519PublicBytes(key)) return *raw;
  } else if (alg == "p256") {
    if (auto point = crypto::P256PublicPoint(key)) return *point;
  }
  // Other algorithms and failed conversions end here; a key without a compared form matches
  // nothing.
  return std::nullopt;
}

// A signer's key as stored (Ed25519 raw; P-256 as a point or a
// SubjectPublicKeyInfo), in the compared form.
std::optional<Bytes> SignerKey(const core::signer::SignerRecord& s) {
  if (s.PublicKey.empty()) return std::nullopt;
  if (s.KeyType == "p256") {
    // DER is tried first and the bare point second. Bytes that parse as DER but hold another
    // algorithm are refused at once, not tried again as a point.
    if (auto key = crypto::ParsePublicKeyDER(s.PublicKey)) {
      if (crypto::KeyAlgorithm(*key) != "p256") return std::nullopt;
      return ComparableKey(*key);
    }
    if (auto key = crypto::P256PublicKey(s.PublicKey)) return ComparableKey(*key);
    return std::nullopt;
  }
  // A record without a key type is read as Ed25519.
  if (s.KeyType == "ed25519" || s.KeyType.empty()) {
    if (auto key = crypto::Ed25519PublicKey(s.PublicKey)) return ComparableKey(*key);
  }
  return std::nullopt;
}

std::optional<Bytes> CertificateKey(const Bytes& cert) {
  auto key = crypto::CertificatePublicKey(cert);
  if (!key) return std::nullopt;
  return ComparableKey(*key);
}

bool HasApprovedRoot(const std::vector<port::SignerPtr>& all) {
  for (const auto& s : all) {
    // Both are needed: a signer with the root role that still waits for approval does not block a
    // promotion.
    if (core::access::RoleOf(*s) == core::access::Role::kRoot && s->Approved) return true;
  }
  return false;
}

}  // namespace

void PromoteRootFromCACerts(const RootPromotion& p, const std::vector<Bytes>& certs) {
  using RootChange = port::RootChange;
  const logging::Logger blog = p.log.With({{"component", "bootstrap"}});
  const std::vector<port::SignerPtr> all = p.signers.List();
  auto root_exists = [&] { blog.Info("bootstrap_root_exists", {{"ignored_root_certs", certs.size()}}); };
  if (HasApprovedRoot(all)) return root_exists();

  std::vector<std::optional<Bytes>> signer_keys;
  signer_keys.reserve(all.size());
  // Runs parallel to `all`, index for index, so approved signers get an empty slot instead of
  // being left out.
  for (const auto& s : all) signer_keys.push_back(s->Approved ? std::nullopt : SignerKey(*s));

  std::unique_ptr<port::RootGuard::Hold> hold;
  for (const Bytes& cert : certs) {
    const std::optional<Bytes> cert_key = CertificateKey(cert);
    if (!cert_key) continue;
    for (size_t i = 0; i < all.size(); ++i) {
      if (!signer_keys[i] || *signer_keys[i] != *cert_key) continue;
      const core::signer::SignerRecord& candidate = *all[i];
      // Taken once, at the first match, so a call without a match never waits for the guard. Each
      // return releases it.
      if (!hold) {
        auto held = p.guard.Acquire();
        if (!held) {
          blog.Warn("bootstrap_guard_failed", {{"signer_id", candidate.SignerID}, {"error", held.error().message()}});
          return;
        }
        hold = std::move(*held);
        // Another gateway may have made its root since this one loaded its
        // signers: the shared database decides.
        if (p.shared_roots != nullptr && HasRoot(*p.shared_roots, blog)) return root_exists();
      }
      blog.Info("bootstrap_auto_promote", {{"signer_id", candidate.SignerID}, {"name", candidate.Name}});
      auto change = p.changes.PromoteRoot(
          {.SignerID = candidate.SignerID, .PublicKey = candidate.PublicKey, .Cert = cert});
      if (!change) {
        blog.Error("bootstrap_root_save_failed",
                   {{"signer_id", candidate.SignerID}, {"error", change.error().message()}});
        return;
      }
      if (*change == RootChange::kRootExists) return root_exists();
      // Goes on under the same hold, first to later signers with this key, then to the next
      // certificate.
      if (*change == RootChange::kNotChanged) continue;  // changed meanwhile: the next candidate
      blog.Info("bootstrap_root_promoted", {{"signer_id", candidate.SignerID}, {"identity_cert_bytes", cert.size()}});
      return;
    }
  }
  // Also reached when there were matches but each answered kNotChanged.
  blog.Info("bootstrap_no_match", {{"root_certs", certs.size()}});
}

}  // namespace kovrin::enroll
