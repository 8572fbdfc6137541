// A port::RecordStore that stores nothing and reports every write done: a
// base for test stores that record or fail only the writes they care about.
#pragma once

#include <string_view>

#include "port/record_store.h"

namespace kovrin::testing {

// Each override ignores its arguments and keeps no state between calls, so inserting the same
// device twice or deleting an id that was never saved both succeed. The class is left open for
// derivation: a test store overrides the writes it watches and inherits success for the others.
class NullRecordStore : public port::RecordStore {
 public:
  Status DeleteDevice(std::string_view) override { return Ok(); }
  Status DeleteGroupStore(std::string_view) override { return Ok(); }
  Status DeleteRule(std::string_view) override { return Ok(); }
  Status DeleteServerStore(std::string_view) override { return Ok(); }
  Status DeleteSigner(std::string_view) override { return Ok(); }
  Status InsertDevice(const core::device::EnrolledDevice&) override { return Ok(); }
  Status InsertSigner(const core::signer::SignerRecord&) override { return Ok(); }
  Status SaveDevice(const core::device::EnrolledDevice&) override { return Ok(); }
  Status SaveGroup(const core::server::ServerGroup&) override { return Ok(); }
  Status SaveRule(const core::access::ConditionAccessRule&) override { return Ok(); }
  Status SaveServer(const core::server::Server&) override { return Ok(); }
  Status SaveSigner(const core::signer::SignerRecord&) override { return Ok(); }
  // Neither the field name nor the value is looked at, so an unknown field reports success too; a
  // test of such a refusal needs its own override.
  Status UpdateDeviceField(std::string_view, std::string_view, const port::FieldValue&) override { return Ok(); }
  Status UpdateServerStore(const core::server::Server&) override { return Ok(); }
  Status UpdateSignerField(std::string_view, std::string_view, const port::FieldValue&) override { return Ok(); }
};

}  // namespace kovrin::testing
