// The signer registry (approvers' phones) as the other subsystems see it, one
// interface per role, from the narrowest (SignerGetter) to the widest
// (SignerCRUD).
//
// Records are immutable snapshots: Get and List hand out shared pointers to
// const records that stay valid, and unchanged, for as long as the caller
// keeps them. Every change installs a new snapshot under the registry's write
// lock, so a reader sees a record either wholly before or wholly after a
// change, and the next Get after a change returns the changed record. A holder
// of an older snapshot keeps reading the older values; a caller that changes
// fields beyond a single operation (ApprovedAt, ApprovedBy and Role after
// Approve, PushSandbox and PushPubKey after SetPushToken) does so with
// UpdateIfPresent.
//
// All implementations are safe to share between threads. No operation touches
// the database: an admin change commits its rows first and then changes the
// registry (see admin::Lane). Callbacks run under the registry's write lock
// and must not call the same registry (the lock is not re-entrant).
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "core/signer/signer.h"
#include "port/identity_errors.h"
#include "port/record_edit.h"

namespace kovrin::port {

using SignerPtr = std::shared_ptr<const core::signer::SignerRecord>;

// Receives the changed record, before any reader can see it. May be empty.
// It saves the changed copy of a record; false when it could not be saved, and
// then the operation leaves the live record as it was and returns false, so
// that memory never holds what the database does not.
using SignerPersist = std::function<bool(const core::signer::SignerRecord&)>;
// A condition on the current record. May be empty (always true).
using SignerPredicate = std::function<bool(const core::signer::SignerRecord&)>;
// A change made on a private copy of the record, which then replaces it. May
// be empty (no change).
using SignerApply = std::function<void(core::signer::SignerRecord&)>;
// Looks at (and may change) a private copy of the record and says what
// becomes of it.
using SignerEdit = std::function<EditVerdict(core::signer::SignerRecord&)>;

class SignerGetter {
 public:
  virtual ~SignerGetter() = default;
  // The signer under `signer_id`, approved or not, or nullptr.
  [[nodiscard]] virtual SignerPtr Get(std::string_view signer_id) const = 0;
};

class SignerLookup : public SignerGetter {
 public:
  // Every signer, a new list on each call, ordered by RegisteredAt (earlier
  // first), equal instants by SignerID in byte order.
  [[nodiscard]] virtual std::vector<SignerPtr> List() const = 0;
};

class SignerAuth : public SignerLookup {
 public:
  // Checks `signature` over `message` with the signer's key. Errors, before
  // any check: "signer %s not found", "signer %s not approved". Then: true for
  // a valid signature, false for a wrong one, or the key's parse error for a
  // key that cannot be used (see core::sig::Verify).
  [[nodiscard]] virtual Result<bool> VerifySignature(std::string_view signer_id, ByteView message,
                                                     ByteView signature) const = 0;
};

class SignerAdmin {
 public:
  virtual ~SignerAdmin() = default;
  // Removes the signer from memory; silent when absent.
  virtual void Delete(std::string_view signer_id) = 0;
  // Absent: false, `edit` not run. Otherwise `edit` runs on a private copy of
  // the record and its verdict keeps the record, installs the copy or removes
  // the record; the result is true. The look, the decision and the change
  // happen in one hold of the write lock, so a check `edit` makes holds for
  // the change it decides, and `edit` may persist the change (or delete the
  // row) there. The id cannot be changed.
  virtual bool Edit(std::string_view signer_id, const SignerEdit& edit) = 0;
  [[nodiscard]] virtual SignerPtr Get(std::string_view signer_id) const = 0;
  // Absent, or `predicate` given and false: false, `apply` not run.
  // Otherwise `apply` (when given) changes a private copy that then replaces
  // the record, and the result is true. Predicate, change and replacement
  // happen in one hold of the write lock, so no reader sees a half-made change
  // and `apply` may persist the changed copy. The id cannot be changed.
  virtual bool UpdateIfPresent(std::string_view signer_id, const SignerPredicate& predicate,
                               const SignerApply& apply) = 0;
};

// What a promotion of the first root did: made it, found an approved root
// already, or found the candidate absent or changed.
enum class RootChange { kChanged, kRootExists, kNotChanged };

// Everything the client and phone API does with signers. Unless an error is
// named, an operation on an absent id changes nothing.
class SignerCRUD : public SignerAuth, public SignerAdmin {
 public:
  // Sets Approved, nothing else. Error: "signer %s not found".
  [[nodiscard]] virtual Status Approve(std::string_view signer_id) = 0;
  // When the pending certificate equals `cert` (exact bytes): clears it and
  // its time, runs `persist`, true. Otherwise false and no callback.
  virtual bool ClearPendingIdentityCert(std::string_view signer_id, ByteView cert,
                                        const SignerPersist& persist) = 0;
  void Delete(std::string_view signer_id) override = 0;
  bool Edit(std::string_view signer_id, const SignerEdit& edit) override = 0;
  [[nodiscard]] SignerPtr Get(std::string_view signer_id) const override = 0;
  // When the current certificate equals `cert`: sets IdentityCertVerified,
  // runs `persist`, true (also when it was verified already). Otherwise false.
  virtual bool MarkIdentityCertVerified(std::string_view signer_id, ByteView cert,
                                        const SignerPersist& persist) = 0;
  // When the pending certificate equals `cert`: it becomes the current one
  // with `verified`, the pending one and its time are cleared, `persist` runs,
  // true. Otherwise false.
  virtual bool PromotePendingIdentityCert(std::string_view signer_id, ByteView cert, bool verified,
                                          const SignerPersist& persist) = 0;
  // A new id is stored with RegisteredAt and LastSeen now, not approved, Role
  // "user" when empty. A known id with the same key (equal bytes; key types
  // equal or either empty) is refreshed: KeyType filled when empty; Platform,
  // Model, OSVersion overwritten; Name filled when empty; LastSeen now;
  // everything else kept. Error: ErrIdentityKeyMismatch() for another key.
  [[nodiscard]] virtual Status Register(core::signer::SignerRecord signer) = 0;
  // For a present signer that is not approved: RegisteredAt and LastSeen now
  // (one reading), the new code, VerifyAttempts 0. Otherwise nothing.
  virtual void ResetPending(std::string_view signer_id, std::string_view verification_code) = 0;
  // Clears Approved; ApprovedAt and ApprovedBy stay.
  virtual void Revoke(std::string_view signer_id) = 0;
  // For a present signer: IdentityCert and IdentityCertVerified set, the
  // pending certificate untouched, `persist` runs, true. Absent: false.
  virtual bool SetIdentityCert(std::string_view signer_id, ByteView cert, bool verified,
                               const SignerPersist& persist) = 0;
  // Sets PushToken and LastSeen now. Error: "signer %s not found".
  [[nodiscard]] virtual Status SetPushToken(std::string_view signer_id, std::string_view push_token) = 0;
  bool UpdateIfPresent(std::string_view signer_id, const SignerPredicate& predicate,
                       const SignerApply& apply) override = 0;
  // LastSeen set to now, in memory only.
  virtual void UpdateLastSeen(std::string_view signer_id) = 0;
};

}  // namespace kovrin::port
