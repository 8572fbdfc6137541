// The changes of enrolled devices, each once, on the admin lane: see
// port/admin_devices.h for what each promises.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "admin/lane.h"
#include "base/error.h"
#include "base/time.h"
#include "core/device/device.h"
#include "logging/logging.h"
#include "port/admin_devices.h"
#include "port/cert_validator.h"
#include "port/devices.h"
#include "port/payload_signer.h"
#include "port/record_sync.h"
#include "port/record_writes.h"
#include "port/signers.h"

namespace kovrin::admin {

// Thread-safe; one per process. What it holds of its own is nothing: every
// change reads and changes the ports it was given.
class Devices final : public port::DeviceChanges {
 public:
  // Each outlives the object.
  struct Deps {
    Lane& lane;
    // The live records: the looks, the count of wrong codes (memory only)
    // and the sightings.
    port::DeviceCRUD& devices;
    // The same registry's install of a committed record, or its removal.
    port::DeviceSync& installs;
    // The owners named, and the keys of the admins' signed confirmations.
    port::SignerAuth& signers;
    // The sightings' writes, on the shared database.
    port::RecordWrites& records;
    // The identity-certificate check, asked off the lane, and the gateway
    // key that signs the question.
    port::CertValidator& ca;
    const port::PayloadSigner& identity;
    const Clock& clock = base::SystemClock();
  };

  explicit Devices(Deps deps) : d_(deps) {}
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;

  Result<core::device::EnrolledDevice> Enroll(const port::DeviceEnrolment& in, const logging::Logger& log) override;
  void NoteSighting(std::string_view device_id, std::string_view client_name,
                    std::string_view client_version) override;
  Result<core::device::EnrolledDevice> Approve(const port::AdminActor& actor, const port::DeviceApproval& in) override;
  Result<port::DevicePtr> CheckRevoke(std::string_view device_id) const override;
  Status Revoke(const port::AdminActor& actor, std::string_view device_id,
                const std::optional<port::DeviceConfirmation>& confirmation) override;
  Status Delete(const port::AdminActor& actor, std::string_view device_id,
                const port::DeviceConfirmation& confirmation) override;
  Status Update(const port::AdminActor& actor, const port::DeviceUpdate& in) override;
  Result<port::DeviceOwnerTarget> CheckSetOwner(const core::signer::SignerRecord& proposer,
                                                std::string_view device_id,
                                                std::string_view owner_signer_id) const override;
  Status SetOwner(const port::AdminActor& actor, std::string_view device_id,
                  std::string_view owner_signer_id) override;

 private:
  // How a refused owner is told: on a route, at an action's proposal, at its
  // approval.
  enum class OwnerTexts { kRoute, kProposal, kApproval };
  // The refusal of `owner_signer_id` (not empty) as an owner, or nullopt.
  std::optional<Error> RefuseOwner(std::string_view owner_signer_id, OwnerTexts texts) const;

  // Whether the confirmation is `signer`'s signature over
  // "<word>:<device_id>:<timestamp>"; nullopt when it is not base64. `sig`
  // gets the signature's bytes.
  std::optional<bool> Confirmed(const core::signer::SignerRecord& signer, std::string_view word,
                                std::string_view device_id, const port::DeviceConfirmation& c, Bytes& sig) const;

  // An approval's look at the device `d` under the lane: its window (at
  // `asked_at`) and the code `code`. A wrong code is counted; the last one
  // allowed deletes the device as a unit of its own. nullopt lets the
  // approval on.
  std::optional<Error> CheckWindowAndCode(const Lane::Hold& hold, const port::AdminActor& actor,
                                          const logging::Logger& log, const core::device::EnrolledDevice& d,
                                          std::string_view code, Time asked_at);

  // The registry takes `device` as committed, or loses the id.
  void Install(const core::device::EnrolledDevice& device);
  void Remove(std::string_view device_id);

  Deps d_;
};

}  // namespace kovrin::admin
