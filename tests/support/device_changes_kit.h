// The changes of enrolled devices (admin::Devices) on stand-ins, for tests of
// the surfaces that call them: a lane of their own over in-memory units
// (fake_units.h), whose entries go to the test's ledger and whose writes
// (and the sightings') go to the test's writes, or else to writes that store
// nothing and find a device's row where the registry holds the device; a CA
// that cannot be asked and a gateway key of the kit's own unless the test
// gives them.
#pragma once

#include <memory>

#include "admin/devices.h"
#include "admin/lane.h"
#include "base/local_writes.h"
#include "base/time.h"
#include "port/audit_log.h"
#include "port/cert_validator.h"
#include "port/devices.h"
#include "port/payload_signer.h"
#include "port/record_sync.h"
#include "port/record_writes.h"
#include "port/signers.h"
#include "support/fake_units.h"

namespace kovrin::testing {

class DeviceChangesKit {
 public:
  // Each outlives the kit; the pointers may be null.
  struct Parts {
    port::DeviceCRUD& devices;
    port::DeviceSync& installs;  // the same registry
    port::SignerAuth& signers;
    port::AuditAppender& audit;
    port::RecordWrites* writes = nullptr;  // none: the registry's records stand for the rows
    port::CertValidator* ca = nullptr;  // none: no CA can be asked
    const port::PayloadSigner* identity = nullptr;  // none: a key of the kit's own
    const Clock* clock = nullptr;  // none: the system clock
  };
  explicit DeviceChangesKit(Parts p);
  ~DeviceChangesKit();
  DeviceChangesKit(const DeviceChangesKit&) = delete;
  DeviceChangesKit& operator=(const DeviceChangesKit&) = delete;

  port::DeviceChanges& changes() { return *devices_; }
  // The units, to fail the next one.
  FakeUnits& units() { return units_; }

 private:
  struct Own;
  std::unique_ptr<Own> own_;  // first: outlives what is built on it
  FakeUnits units_;
  base::LocalWrites writes_;
  admin::Lane lane_;
  std::unique_ptr<admin::Devices> devices_;
};

}  // namespace kovrin::testing
