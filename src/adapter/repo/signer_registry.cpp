/*
 * Holds each signer as a pointer to a constant record; a change edits a private copy and swaps the
 * pointer, so readers see either the old record or the new one. Register stores a new signer as
 * pending, Approve and Revoke flip its flag, and VerifySignature and PushPubKeyForToken count only
 * approved signers. Changes without callbacks go through Mutate. Those that call back into the
 * caller's code keep the write lock throughout, so such a callback must not use the registry
 * again: the lock is not re-entrant.
 */
#include "adapter/repo/signer_registry.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/strings.h"
#include "core/access/signer_role.h"
#include "core/sig/sig.h"

namespace kovrin::adapter::repo {

using core::signer::SignerRecord;

namespace {

bool SameBytes(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

// Equal key bytes, and key types that agree unless either is unknown.
bool KeysMatch(const SignerRecord& stored, const SignerRecord& presented) {
  if (!SameBytes(stored.PublicKey, presented.PublicKey)) return false;
  return stored.KeyType.empty() || presented.KeyType.empty() || stored.KeyType == presented.KeyType;
}

Error NotFound(std::string_view signer_id) {
  return Error::Of(base::ErrorKind::kNotFound, StrCat("signer ", signer_id, " not found"));
}

}  // namespace

template <class Change>
bool SignerRegistry::Mutate(std::string_view signer_id, Change&& change) {
  return CopyOnWrite(mu_, signers_, signer_id, std::forward<Change>(change));
}

// False means either that the signer is absent or that `change` refused; callers cannot tell
// which. On refusal the edited copy is dropped and the stored record stays as it was.
template <class Change>
bool SignerRegistry::MutateLocked(std::string_view signer_id, Change&& change) {
  SignerPtr replaced;  // released after the lock
  std::unique_lock lock(mu_);
  auto it = signers_.find(signer_id);
  if (it == signers_.end()) return false;
  auto copy = std::make_shared<SignerRecord>(*it->second);
  if (!change(*copy)) return false;
  replaced = std::exchange(it->second, std::move(copy));
  return true;
}

// Lookup and insertion share one hold of the write lock, so two first registrations of the same ID
// cannot both insert: the second is handled as a repeat. A repeat refreshes the device details but
// keeps Approved, Role, RegisteredAt and the stored key.
Status SignerRegistry::Register(SignerRecord signer) {
  SignerPtr replaced;  // released after the lock
  std::unique_lock lock(mu_);
  auto it = signers_.find(signer.SignerID);
  if (it != signers_.end()) {
    const SignerRecord& stored = *it->second;
    // Refused before the copy is made, so a registration with another key does not even move
    // LastSeen.
    if (!KeysMatch(stored, signer)) return port::ErrIdentityKeyMismatch();
    auto copy = std::make_shared<SignerRecord>(stored);
    // Fills in a key type that was unknown so far. Once it is stored as a, a later registration
    // that presents b fails KeysMatch, while one with an empty type still passes.
    if (copy->KeyType.empty()) copy->KeyType = signer.KeyType;
    copy->Platform = std::move(signer.Platform);
    copy->Model = std::move(signer.Model);
    copy->OSVersion = std::move(signer.OSVersion);
    // A name already stored wins over the one presented; only an empty name is filled.
    if (copy->Name.empty() && !signer.Name.empty()) copy->Name = std::move(signer.Name);
    copy->LastSeen = clock_.Now();
    replaced = std::exchange(it->second, std::move(copy));
    return Ok();
  }
  signer.RegisteredAt = clock_.Now();
  signer.LastSeen = clock_.Now();
  // Overrides whatever the caller put in the record: a new signer starts out pending.
  signer.Approved = false;
  if (signer.Role.empty()) signer.Role = "user";
  // The ID is copied first because the arguments of emplace may be evaluated in either order, and
  // the record could be moved from before its SignerID was read.
  std::string id = signer.SignerID;
  signers_.emplace(std::move(id), std::make_shared<const SignerRecord>(std::move(signer)));
  return Ok();
}

// Restarts a pending registration with a new code and a fresh attempt count. An approved or
// unknown signer is left alone, and the caller is not told.
void SignerRegistry::ResetPending(std::string_view signer_id, std::string_view verification_code) {
  Mutate(signer_id, [&](SignerRecord& s) {
    if (s.Approved) return false;
    const Time now = clock_.Now();
    s.RegisteredAt = now;
    s.LastSeen = now;
    s.VerificationCode = std::string(verification_code);
    s.VerifyAttempts = 0;
    return true;
  });
}

void SignerRegistry::Replace(SignerRecord signer) {
  SignerPtr rec = std::make_shared<const SignerRecord>(std::move(signer));
  const std::string id = rec->SignerID;
  std::unique_lock lock(mu_);
  // After the swap `rec` holds the replaced snapshot, released after the lock.
  std::swap(signers_[id], rec);
}

// The returned pointer stays valid and unchanged after the lock is released, even if the signer is
// later replaced or deleted.
SignerPtr SignerRegistry::Get(std::string_view signer_id) const {
  std::shared_lock lock(mu_);
  auto it = signers_.find(signer_id);
  return it == signers_.end() ? nullptr : it->second;
}

Status SignerRegistry::Approve(std::string_view signer_id) {
  // The change accepts every record, so a false result can only mean that the signer does not
  // exist.
  const bool found = Mutate(signer_id, [](SignerRecord& s) {
    s.Approved = true;
    return true;
  });
  if (!found) return NotFound(signer_id);
  return Ok();
}

// The record, its key and its push token stay. VerifySignature refuses the signer from its next
// lookup on, and a repeated Register does not restore the approval.
void SignerRegistry::Revoke(std::string_view signer_id) {
  Mutate(signer_id, [](SignerRecord& s) {
    s.Approved = false;
    return true;
  });
}

void SignerRegistry::Delete(std::string_view signer_id) {
  SignerPtr removed;  // released after the lock
  std::unique_lock lock(mu_);
  auto it = signers_.find(signer_id);
  if (it == signers_.end()) return;
  removed = std::move(it->second);
  signers_.erase(it);
}

// True means that the signer existed, even when the verdict was to keep it. The callback works on
// a copy, so what it wrote is dropped for kKeep and kRemove.
bool SignerRegistry::Edit(std::string_view signer_id, const port::SignerEdit& edit) {
  SignerPtr released;  // the replaced or removed snapshot, released after the lock
  std::unique_lock lock(mu_);
  auto it = signers_.find(signer_id);
  if (it == signers_.end()) return false;
  auto copy = std::make_shared<SignerRecord>(*it->second);
  switch (edit(*copy)) {
    case port::EditVerdict::kKeep:
      break;
    case port::EditVerdict::kReplace:
      // Undoes any change of the ID by the callback, since the record must match its map key.
      copy->SignerID = it->first;
      released = std::exchange(it->second, std::move(copy));
      break;
    case port::EditVerdict::kRemove:
      // The pointer is moved out before erase, which would otherwise destroy the record under the
      // lock.
      released = std::move(it->second);
      signers_.erase(it);
      break;
  }
  return true;
}

bool SignerRegistry::SetIdentityCert(std::string_view signer_id, ByteView cert, bool verified,
                                     const port::SignerPersist& persist) {
  return MutateLocked(signer_id, [&](SignerRecord& s) {
    s.IdentityCert.assign(cert.begin(), cert.end());
    s.IdentityCertVerified = verified;
    // Persisting comes before the swap: if it returns false, readers never see the new
    // certificate. An empty `persist` counts as success. As the lock is held, changes are
    // persisted in the order in which they become visible.
    return !persist || persist(s);
  });
}

bool SignerRegistry::MarkIdentityCertVerified(std::string_view signer_id, ByteView cert,
                                              const port::SignerPersist& persist) {
  return MutateLocked(signer_id, [&](SignerRecord& s) {
    // Applies the result only to the certificate it was obtained for; if another one was stored
    // meanwhile, nothing changes.
    if (!SameBytes(s.IdentityCert, cert)) return false;
    s.IdentityCertVerified = true;
    return !persist || persist(s);
  });
}

// Sets the active certificate and clears the pending one in a single swap, so no reader sees just
// half of the promotion.
bool SignerRegistry::PromotePendingIdentityCert(std::string_view signer_id, ByteView cert, bool verified,
                                                const port::SignerPersist& persist) {
  return MutateLocked(signer_id, [&](SignerRecord& s) {
    if (!SameBytes(s.PendingIdentityCert, cert)) return false;
    s.IdentityCert.assign(cert.begin(), cert.end());
    s.IdentityCertVerified = verified;
    s.PendingIdentityCert.clear();
    s.PendingIdentityCertAt.reset();
    return !persist || persist(s);
  });
}

bool SignerRegistry::ClearPendingIdentityCert(std::string_view signer_id, ByteView cert,
                                              const port::SignerPersist& persist) {
  return MutateLocked(signer_id, [&](SignerRecord& s) {
    // Protects a newer pending certificate: with B pending, a call for A returns false and B
    // stays.
    if (!SameBytes(s.PendingIdentityCert, cert)) return false;
    s.PendingIdentityCert.clear();
    s.PendingIdentityCertAt.reset();
    return !persist || persist(s);
  });
}

bool SignerRegistry::UpdateIfPresent(std::string_view signer_id, const port::SignerPredicate& predicate,
                                     const port::SignerApply& apply) {
  SignerPtr replaced;  // released after the lock
  std::unique_lock lock(mu_);
  auto it = signers_.find(signer_id);
  if (it == signers_.end()) return false;
  // The predicate sees the stored record itself, before any copy is made; an empty predicate
  // accepts it.
  if (predicate && !predicate(*it->second)) return false;
  // Without `apply` the call is a plain test of the predicate, and the record is not replaced.
  if (!apply) return true;
  auto copy = std::make_shared<SignerRecord>(*it->second);
  apply(*copy);
  // The id is the map key: a change of it would leave the record unreachable
  // under its own id.
  copy->SignerID = it->first;
  replaced = std::exchange(it->second, std::move(copy));
  return true;
}

void SignerRegistry::UpdateLastSeen(std::string_view signer_id) {
  Mutate(signer_id, [&](SignerRecord& s) {
    s.LastSeen = clock_.Now();
    return true;
  });
}

// Does not look for other holders, so several signers can carry the same token; ClearDeadPushToken
// and PushPubKeyForToken are written with that in mind.
Status SignerRegistry::SetPushToken(std::string_view signer_id, std::string_view push_token) {
  const bool found = Mutate(signer_id, [&](SignerRecord& s) {
    s.PushToken = std::string(push_token);
    s.LastSeen = clock_.Now();
    return true;
  });
  if (!found) return NotFound(signer_id);
  return Ok();
}

SignerPtr SignerRegistry::ClearDeadPushToken(std::string_view push_token) {
  // Signers without a token store an empty one, so an empty argument would match the first of
  // them.
  if (push_token.empty()) return nullptr;
  SignerPtr replaced;  // released after the lock
  std::unique_lock lock(mu_);
  for (auto& [id, rec] : signers_) {
    if (rec->PushToken != push_token) continue;
    auto copy = std::make_shared<SignerRecord>(*rec);
    copy->PushToken.clear();
    // `copy` is not moved here because it is also returned; the map and the caller then share one
    // record.
    replaced = std::exchange(rec, copy);
    return copy;
  }
  return nullptr;
}

Result<Bytes> SignerRegistry::PushPubKeyForToken(std::string_view push_token) const {
  if (push_token.empty()) return Bytes{};
  std::shared_lock lock(mu_);
  // Points into a stored record, which is valid only while the lock is held; the return at the end
  // copies the bytes before the lock is released.
  const Bytes* key = nullptr;
  for (const auto& [id, rec] : signers_) {
    // A pending registration may name any token; only an approved phone's
    // claim decides where that token's pushes are sealed to.
    if (!rec->Approved || rec->PushToken != push_token) continue;
    // Two approved holders with key k1 give k1; a third with k2 gives the error. An empty key
    // counts as a key here, so an approved holder without one conflicts with a holder of k1.
    if (key != nullptr && *key != rec->PushPubKey) {
      return Error::Of(base::ErrorKind::kConflict, "push token held by more than one signer");
    }
    key = &rec->PushPubKey;
  }
  return key == nullptr ? Bytes{} : *key;
}

std::vector<SignerPtr> SignerRegistry::List() const {
  std::vector<SignerPtr> out;
  {
    std::shared_lock lock(mu_);
    out = Values(signers_);
  }
  SortStable(out, [](const SignerRecord& s) { return s.RegisteredAt; },
             [](const SignerRecord& s) -> const std::string& { return s.SignerID; });
  return out;
}

Result<bool> SignerRegistry::VerifySignature(std::string_view signer_id, ByteView message,
                                             ByteView signature) const {
  // Approval and key come from the same snapshot, and the signature is verified without the lock.
  // A Revoke that arrives meanwhile takes effect from the next call.
  const SignerPtr signer = Get(signer_id);
  if (!signer) return NotFound(signer_id);
  if (!signer->Approved) return Error::Of(base::ErrorKind::kConflict, StrCat("signer ", signer_id, " not approved"));
  return core::sig::Verify(signer->KeyType, signer->PublicKey, message, signature);
}

bool SignerRegistry::ReplaceIf(std::string_view signer_id, const std::function<bool(const SignerRecord*)>& still,
                               std::optional<SignerRecord> signer) {
  SignerPtr fresh = signer ? std::make_shared<const SignerRecord>(std::move(*signer)) : nullptr;
  // The `repo::` is needed: inside the class the plain name finds this member, not the helper.
  return repo::ReplaceIf(mu_, signers_, signer_id, still, std::move(fresh));
}

}  // namespace kovrin::adapter::repo
