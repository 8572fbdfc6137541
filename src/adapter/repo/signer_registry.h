// The live signers (approvers' phones) of the gateway, in memory.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/repo/record_map.h"
#include "base/rw_mutex.h"
#include "base/time.h"
#include "port/record_sync.h"
#include "port/signers.h"

namespace kovrin::adapter::repo {

using port::SignerPtr;

// Every signer by SignerID, as immutable snapshots (see port/signers.h for the
// sharing rules and each operation's contract). Built empty, filled by the
// assembly with Replace, kept in step with other gateways by Replace and
// Delete. Never touches the database and never logs. Thread-safe; one lock,
// never held while calling anything but the callbacks an operation is given.
class SignerRegistry final : public port::SignerCRUD, public port::SignerSync {
 public:
  // `clock` gives "now" for RegisteredAt and LastSeen; it must outlive the
  // registry.
  explicit SignerRegistry(const Clock& clock = base::SystemClock()) : clock_(clock) {}

  Status Approve(std::string_view signer_id) override;
  bool ClearPendingIdentityCert(std::string_view signer_id, ByteView cert,
                                const port::SignerPersist& persist) override;
  void Delete(std::string_view signer_id) override;
  bool Edit(std::string_view signer_id, const port::SignerEdit& edit) override;
  SignerPtr Get(std::string_view signer_id) const override;
  std::vector<SignerPtr> List() const override;
  bool MarkIdentityCertVerified(std::string_view signer_id, ByteView cert,
                                const port::SignerPersist& persist) override;
  bool PromotePendingIdentityCert(std::string_view signer_id, ByteView cert, bool verified,
                                  const port::SignerPersist& persist) override;
  Status Register(core::signer::SignerRecord signer) override;
  void ResetPending(std::string_view signer_id, std::string_view verification_code) override;
  void Revoke(std::string_view signer_id) override;
  bool SetIdentityCert(std::string_view signer_id, ByteView cert, bool verified,
                       const port::SignerPersist& persist) override;
  Status SetPushToken(std::string_view signer_id, std::string_view push_token) override;
  bool UpdateIfPresent(std::string_view signer_id, const port::SignerPredicate& predicate,
                       const port::SignerApply& apply) override;
  void UpdateLastSeen(std::string_view signer_id) override;
  Result<bool> VerifySignature(std::string_view signer_id, ByteView message, ByteView signature) const override;

  // Stores the record under its SignerID as it is, replacing whatever was
  // there; no checks. Holders of the previous snapshot keep the old values.
  void Replace(core::signer::SignerRecord signer);

  // For the registry sync: stores `signer` under `signer_id` (removes the id
  // when nullopt) only while `still(current)` holds for the record held now
  // (nullptr when absent), in one hold of the write lock; true when it
  // changed something. `still` must not call back into the registry.
  bool ReplaceIf(std::string_view signer_id, const std::function<bool(const core::signer::SignerRecord*)>& still,
                 std::optional<core::signer::SignerRecord> signer) override;

  // Empties the push token of the one signer that holds exactly `push_token`
  // and returns that record for the caller to persist (outside the lock);
  // PushSandbox and PushPubKey stay. nullptr for an empty token or when
  // nobody holds it. Which holder is cleared when several share the token is
  // not defined.
  SignerPtr ClearDeadPushToken(std::string_view push_token);

  // The PushPubKey of the approved signers whose PushToken equals
  // `push_token`, or empty bytes (also for an empty token, and when no
  // approved signer holds it). Pushes to that token are sealed to the key, so
  // when the approved signers holding it do not all have the same key (one
  // of them may be stale, or someone else's) no key is given: error "push
  // token held by more than one signer". Pending signers are not counted: a
  // registration nobody has approved yet could otherwise claim a phone's
  // token and strip the content from that phone's pushes.
  Result<Bytes> PushPubKeyForToken(std::string_view push_token) const;

 private:
  // A change without callbacks: CopyOnWrite (the write lock only for the swap).
  template <class Change>
  bool Mutate(std::string_view signer_id, Change&& change);
  // A change whose callbacks must run under the write lock: the copy, the
  // change and the swap in one hold of it.
  template <class Change>
  bool MutateLocked(std::string_view signer_id, Change&& change);

  const Clock& clock_;
  mutable base::RWMutex mu_;
  RecordMap<SignerPtr> signers_;  // guarded by mu_; never hold another registry's lock with it
};

}  // namespace kovrin::adapter::repo
