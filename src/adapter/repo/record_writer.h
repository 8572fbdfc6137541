// The typed record writes (port::RecordWrites) over the three stores of this
// module: on the shared database, each a statement of its own with its hooks
// after it, or inside a unit's transaction, with its hooks noted for after
// the commit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/repo/client_policy_store.h"
#include "adapter/repo/notify_store.h"
#include "adapter/repo/store.h"
#include "dbx/db.h"
#include "port/record_writes.h"

namespace kovrin::adapter::repo {

// What the writes of one unit leave for after its commit: the record
// store's hooks, whether the channels changed, and each client policy as it
// now is (nullopt: removed), in the order written.
struct UnitNotes {
  struct Record {
    std::string kind, op, id;
  };
  struct Policy {
    std::string component;
    std::optional<core::device::ClientPolicy> now;
  };
  std::vector<Record> records;
  bool channels = false;
  std::vector<Policy> policies;

  void Clear() { *this = UnitNotes(); }
};

// See port::RecordWrites for the contract. A channel write without a channel
// store, or a policy write without a client-policy store, fails with
// "notification channels are not available on this gateway" or "client
// policies are not available on this gateway" (kUnavailable). Failures of
// the database are logged as "store_write_failed" with the record kind and
// id, as the store's other writes are.
class RecordWriter final : public port::RecordWrites {
 public:
  // On the shared database: each write is one statement (autocommit); after
  // it succeeded the hooks of its store run on the caller's task (the record
  // store's, "notify_channels", "client_policy"), and a policy write puts
  // the policy into the client-policy store's copy first. The stores must
  // outlive the writer; `channels` and `policies` may be null.
  RecordWriter(Store& store, NotifyStore* channels, ClientPolicyStore* policies);

  // Inside a unit: every write runs on `x` (the unit's transaction) and its
  // hooks are noted in `notes` instead of run; Units runs them after the
  // commit.
  RecordWriter(Store& store, NotifyStore* channels, ClientPolicyStore* policies, dbx::Executor& x, UnitNotes& notes);

  Status PutSigner(const core::signer::SignerRecord& signer) override;
  Status SaveSigner(const core::signer::SignerRecord& signer) override;
  Status SetSignerName(std::string_view signer_id, std::string_view name) override;
  Status SetSignerRole(std::string_view signer_id, std::string_view role, std::string_view server_group) override;
  Status TouchSigner(std::string_view signer_id, Time last_seen) override;
  Status DeleteSigner(std::string_view signer_id) override;

  Status PutDevice(const core::device::EnrolledDevice& device) override;
  Status SaveDevice(const core::device::EnrolledDevice& device) override;
  Status SetDeviceName(std::string_view device_id, std::string_view name) override;
  Status SetDeviceOwner(std::string_view device_id, std::string_view owner_signer_id) override;
  Status RevokeDevice(std::string_view device_id) override;
  Status SetDeviceClient(std::string_view device_id, std::string_view client_name,
                         std::string_view client_version) override;
  Status TouchDevice(std::string_view device_id, Time last_seen) override;
  Status DeleteDevice(std::string_view device_id) override;

  Status PutGroup(const core::server::ServerGroup& group) override;
  Status DeleteGroup(std::string_view group_id) override;
  Status InsertServer(const core::server::Server& server) override;
  Status UpdateServer(const core::server::Server& server) override;
  Status DeleteServer(std::string_view server_id) override;
  Status InsertRule(const core::access::ConditionAccessRule& rule) override;
  Status UpdateRule(const core::access::ConditionAccessRule& rule) override;
  Status DeleteRule(std::string_view rule_id) override;

  Status PutNotifyChannel(const core::notify::Channel& channel) override;
  Status DeleteNotifyChannel(std::string_view channel_id) override;
  Status PutClientPolicy(const core::device::ClientPolicy& policy) override;
  Status DeleteClientPolicy(std::string_view component) override;

 private:
  // Whether a row must have been changed.
  enum class Need { kAny, kRow };
  // One record statement: its failure mapped to the contract's kinds and
  // logged, no changed row as ErrRecordNotFound() where one was needed, then
  // the record hook (unless `hook` is false), run or noted.
  Status Record(std::string_view context, std::string_view kind, std::string_view op, std::string_view id,
                std::string_view sql, const std::vector<dbx::Arg>& args, Need need, bool hook = true);
  // After a policy statement that answered `n`: its failure, or the policy
  // put into the copy (or noted) and the topic hook.
  Status Policy(std::string_view context, std::string_view component, Result<int64_t> n, Need need,
                std::optional<core::device::ClientPolicy> now);

  Store& store_;
  NotifyStore* channels_;
  ClientPolicyStore* policies_;
  dbx::Executor& x_;
  UnitNotes* notes_;  // null on the shared database
};

}  // namespace kovrin::adapter::repo
