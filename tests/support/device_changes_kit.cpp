/*
 * Wires admin::Devices to a lane over fake units, filling each optional part the test left null
 * from Own or, for the clock, from the system clock. Own is built every time, with a CA that
 * answers each check as unavailable, writes that only look a device up, and a freshly generated
 * key.
 */
#include "support/device_changes_kit.h"

#include "support/null_record_writes.h"
#include "support/test_signer.h"

namespace kovrin::testing {
namespace {

class NoCA final : public port::CertValidator {
 public:
  Result<protocol::IdentityCertValidateResponse> ValidateIdentityCert(protocol::IdentityCertValidateRequest&) override {
    return Error::Of(base::ErrorKind::kUnavailable, "no CA connected");
  }
};

// Writes that store nothing and find a device's row where the registry
// holds the device: the rows are what memory holds.
class RegistryRows final : public NullRecordWrites {
 public:
  explicit RegistryRows(const port::DeviceGetter& devices) : devices_(devices) {}
  Status SaveDevice(const core::device::EnrolledDevice& d) override { return Row(d.DeviceID); }
  Status SetDeviceName(std::string_view id, std::string_view) override { return Row(id); }
  Status SetDeviceOwner(std::string_view id, std::string_view) override { return Row(id); }
  Status RevokeDevice(std::string_view id) override { return Row(id); }
  Status SetDeviceClient(std::string_view id, std::string_view, std::string_view) override { return Row(id); }
  Status TouchDevice(std::string_view id, Time) override { return Row(id); }
  Status DeleteDevice(std::string_view id) override { return Row(id); }

 private:
  Status Row(std::string_view id) const {
    // Nothing is stored or removed here, so a second DeleteDevice still succeeds while the
    // registry holds the id.
    if (!devices_.Get(id)) return port::ErrRecordNotFound();
    return Ok();
  }
  const port::DeviceGetter& devices_;
};

}  // namespace

struct DeviceChangesKit::Own {
  explicit Own(const port::DeviceGetter& devices) : writes(devices) {}
  NoCA ca;
  RegistryRows writes;
  std::unique_ptr<TestSigner> key = TestSigner::Generate();
};

// The member order matters: units_ may take a pointer into own_, and lane_ is built on units_ and
// writes_. The choice of writes here and in .records must agree, so that the units and
// admin::Devices write to the same rows.
DeviceChangesKit::DeviceChangesKit(Parts p)
    : own_(std::make_unique<Own>(p.devices)),
      units_(p.audit, p.writes != nullptr ? p.writes : &own_->writes),
      lane_(units_, writes_) {
  devices_ = std::make_unique<admin::Devices>(
      admin::Devices::Deps{.lane = lane_,
                           .devices = p.devices,
                           .installs = p.installs,
                           .signers = p.signers,
                           .records = p.writes != nullptr ? *p.writes : own_->writes,
                           .ca = p.ca != nullptr ? *p.ca : own_->ca,
                           .identity = p.identity != nullptr ? *p.identity : *own_->key,
                           .clock = p.clock != nullptr ? *p.clock : base::SystemClock()});
}

// Own is incomplete in the header, so the destructor has to be defined here, where unique_ptr can
// delete it.
DeviceChangesKit::~DeviceChangesKit() = default;

}  // namespace kovrin::testing
