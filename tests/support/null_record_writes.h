// A port::RecordWrites that stores nothing and reports every write done: a
// base for test writes that record or fail only the writes they care about.
#pragma once

#include <string_view>

#include "port/record_writes.h"

namespace kovrin::testing {

// No override reads its arguments or remembers a call, so the order of calls has no effect and a
// write to a record that was never put still succeeds. A derived class overrides the writes a test
// wants to note or fail; the others go on reporting success.
class NullRecordWrites : public port::RecordWrites {
 public:
  Status PutSigner(const core::signer::SignerRecord&) override { return Ok(); }
  Status SaveSigner(const core::signer::SignerRecord&) override { return Ok(); }
  Status SetSignerName(std::string_view, std::string_view) override { return Ok(); }
  Status SetSignerRole(std::string_view, std::string_view, std::string_view) override { return Ok(); }
  // The time is dropped, so a test that checks when a signer was last touched must override this.
  Status TouchSigner(std::string_view, Time) override { return Ok(); }
  Status DeleteSigner(std::string_view) override { return Ok(); }
  Status PutDevice(const core::device::EnrolledDevice&) override { return Ok(); }
  Status SaveDevice(const core::device::EnrolledDevice&) override { return Ok(); }
  Status SetDeviceName(std::string_view, std::string_view) override { return Ok(); }
  Status SetDeviceOwner(std::string_view, std::string_view) override { return Ok(); }
  // Nothing is marked as revoked: a TouchDevice or SaveDevice for the same id afterwards still
  // returns Ok().
  Status RevokeDevice(std::string_view) override { return Ok(); }
  Status SetDeviceClient(std::string_view, std::string_view, std::string_view) override { return Ok(); }
  Status TouchDevice(std::string_view, Time) override { return Ok(); }
  Status DeleteDevice(std::string_view) override { return Ok(); }
  Status PutGroup(const core::server::ServerGroup&) override { return Ok(); }
  Status DeleteGroup(std::string_view) override { return Ok(); }
  // Inserting one server twice gives Ok() both times, and UpdateServer does not need an insert
  // before it, so conflicts and missing rows never show up here.
  Status InsertServer(const core::server::Server&) override { return Ok(); }
  Status UpdateServer(const core::server::Server&) override { return Ok(); }
  Status DeleteServer(std::string_view) override { return Ok(); }
  Status InsertRule(const core::access::ConditionAccessRule&) override { return Ok(); }
  Status UpdateRule(const core::access::ConditionAccessRule&) override { return Ok(); }
  Status DeleteRule(std::string_view) override { return Ok(); }
  Status PutNotifyChannel(const core::notify::Channel&) override { return Ok(); }
  Status DeleteNotifyChannel(std::string_view) override { return Ok(); }
  Status PutClientPolicy(const core::device::ClientPolicy&) override { return Ok(); }
  Status DeleteClientPolicy(std::string_view) override { return Ok(); }
};

}  // namespace kovrin::testing
