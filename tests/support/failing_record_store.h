// A port::RecordStore that stores nothing and fails the writes a test names:
// for handlers that must answer a failed write and leave memory as it was.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "support/null_record_store.h"

namespace kovrin::testing {

class FailingRecordStore final : public NullRecordStore {
 public:
  // Every later call of the named operation ("SaveRule", "UpdateSignerField",
  // ...) fails with "store: injected failure"; with `column`, only the field
  // updates of that column.
  void Fail(std::string op, std::string column = "") {
    std::lock_guard lock(mu_);
    fail_.insert(column.empty() ? std::move(op) : op + ":" + column);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    fail_.clear();
  }
  // Calls of an operation so far, failed or not.
  int Calls(const std::string& op) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }

  Status DeleteDevice(std::string_view) override { return Run("DeleteDevice"); }
  Status DeleteGroupStore(std::string_view) override { return Run("DeleteGroupStore"); }
  Status DeleteRule(std::string_view) override { return Run("DeleteRule"); }
  Status DeleteServerStore(std::string_view) override { return Run("DeleteServerStore"); }
  Status DeleteSigner(std::string_view) override { return Run("DeleteSigner"); }
  Status InsertDevice(const core::device::EnrolledDevice&) override { return Run("InsertDevice"); }
  Status InsertSigner(const core::signer::SignerRecord&) override { return Run("InsertSigner"); }
  Status SaveDevice(const core::device::EnrolledDevice&) override { return Run("SaveDevice"); }
  Status SaveGroup(const core::server::ServerGroup&) override { return Run("SaveGroup"); }
  Status SaveRule(const core::access::ConditionAccessRule&) override { return Run("SaveRule"); }
  Status SaveServer(const core::server::Server&) override { return Run("SaveServer"); }
  Status SaveSigner(const core::signer::SignerRecord&) override { return Run("SaveSigner"); }
  Status UpdateDeviceField(std::string_view, std::string_view column, const port::FieldValue&) override {
    return Run("UpdateDeviceField", column);
  }
  Status UpdateServerStore(const core::server::Server&) override { return Run("UpdateServerStore"); }
  Status UpdateSignerField(std::string_view, std::string_view column, const port::FieldValue&) override {
    return Run("UpdateSignerField", column);
  }

 private:
  Status Run(const std::string& op, std::string_view column = "") {
    std::lock_guard lock(mu_);
    ++calls_[op];
    if (fail_.count(op) != 0 || (!column.empty() && fail_.count(op + ":" + std::string(column)) != 0)) {
      return Error("store: injected failure");
    }
    return Ok();
  }

  mutable std::mutex mu_;
  std::set<std::string> fail_;        // guarded by mu_
  std::map<std::string, int> calls_;  // guarded by mu_
};

}  // namespace kovrin::testing
