// The changes of signers and their roles (port::SignerChanges), each made on
// the admin lane: checked against the live record, its rows and its ledger
// entry committed as one unit, the registry changed after the commit.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "admin/lane.h"
#include "base/time.h"
#include "logging/logging.h"
#include "port/admin_signers.h"
#include "port/cert_validator.h"
#include "port/payload_signer.h"
#include "port/record_sync.h"
#include "port/record_writes.h"
#include "port/signers.h"

namespace kovrin::admin {

// Thread-safe. Lock order: the re-check's own mutex, then the lane (held by
// one change at a time, never across a question to the CA), then the
// registry's lock (inside its calls only).
//
// The registry changes only from `applied`, after the unit committed, and
// field by field on the record it holds then (UpdateIfPresent), so that a
// last-seen touch made meanwhile is kept; only a registration installs a
// whole record. The one registry change without a unit is the count of
// wrong verification codes, which is not stored (a restart forgets it, as it
// always has).
class Signers final : public port::SignerChanges {
 public:
  // Every reference must outlive the object.
  struct Deps {
    port::SignerCRUD& signers;
    // The same registry, as the installs of whole records see it.
    port::SignerSync& installs;
    Lane& lane;
    // The writes on the shared database, each a statement of its own (the
    // last-seen touch only).
    port::RecordWrites& direct;
    // The CA link's identity-certificate check, and the gateway key that
    // signs the questions to it.
    port::CertValidator& ca;
    const port::PayloadSigner& key;
    Duration enroll_ttl;  // how long a registration waits for approval
    const Clock& clock = base::SystemClock();
    // The process logger: the re-check's outcomes.
    logging::Logger logger = logging::Default();
  };

  explicit Signers(Deps d) : d_(d) {}
  Signers(const Signers&) = delete;
  Signers& operator=(const Signers&) = delete;

  Result<core::signer::SignerRecord> Approve(const port::AdminActor& actor,
                                             const port::SignerApprovalRequest& req) override;
  Result<core::signer::SignerRecord> CheckRevoke(const port::AdminActor& actor, std::string_view signer_id) override;
  Result<core::signer::SignerRecord> Revoke(const port::AdminActor& actor, std::string_view signer_id) override;
  Status CheckRename(const port::AdminActor& actor, std::string_view signer_id) override;
  Status Rename(const port::AdminActor& actor, std::string_view signer_id, std::string_view name) override;
  Result<core::signer::SignerRecord> CheckPromote(const port::AdminActor& actor,
                                                  const port::RolePromotionRequest& req) override;
  Result<core::signer::SignerRecord> Promote(const port::AdminActor& actor,
                                             const port::RolePromotionRequest& req) override;
  Status AssignToGroup(const port::AdminActor& actor, const port::GroupAssignmentRequest& req) override;
  Status CheckRoleGrant(const port::AdminActor& actor, std::string_view signer_id) override;
  Result<port::RoleGrantResult> GrantRole(const port::AdminActor& actor, const port::RoleGrantRequest& req) override;
  void RecheckIdentityCerts() override;

  Result<core::signer::SignerRecord> Register(const port::SignerRegistrationRequest& req) override;
  Result<std::optional<core::signer::SignerRecord>> PromoteSelf(const port::SelfPromotionRequest& req) override;
  Status SetPushSettings(const port::PushSettingsRequest& req) override;
  Result<bool> SetRequestKey(const port::RequestKeyRequest& req) override;
  void Touch(std::string_view signer_id) override;
  Status ClearPushToken(std::string_view push_token) override;

  Result<port::RootChange> PromoteRoot(const port::CARootPromotionRequest& req) override;

 private:
  // The checks of a promotion on `target` (null: absent), as a proposal's
  // check or as the change's own.
  enum class Step { kCheck, kChange };
  Result<core::signer::SignerRecord> CheckPromoteOn(const port::AdminActor& actor,
                                                    const port::RolePromotionRequest& req, Step step);

  // A change of one signer by the gateway itself (no entry): under the lane,
  // while `still` holds for the live record, `change` saved and then made on
  // the registry's record. False when it was not made (logged when the
  // database refused it).
  bool ChangeQuietly(std::string_view signer_id, const std::function<bool(const core::signer::SignerRecord&)>& still,
                     const std::function<void(core::signer::SignerRecord&)>& change);

  // The entries of a change, given the record as it will be saved.
  using EntriesOf = std::function<std::vector<core::ledger::NewEntryParams>(const core::signer::SignerRecord& after)>;

  // Commits, under `hold`, `live` saved with `change` made on it and the
  // entries `entries` gives for it (none when empty), then makes `change` on
  // the registry's record. The record as saved, or the error of
  // Lane::Commit.
  Result<core::signer::SignerRecord> SaveChanged(const Lane::Hold& hold, const port::AdminActor& actor,
                                                 std::string_view component, const core::signer::SignerRecord& live,
                                                 const std::function<void(core::signer::SignerRecord&)>& change,
                                                 const EntriesOf& entries = {});

  Deps d_;
  std::mutex recheck_mu_;  // one identity-certificate re-check at a time; held across its CA questions
};

}  // namespace kovrin::admin
