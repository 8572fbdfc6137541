// The typed writes of the stored records: signers, enrolled devices, server
// groups, servers, access rules, notification channels and client policies.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "core/access/rule.h"
#include "core/device/client_policy.h"
#include "core/device/device.h"
#include "core/notify/notify.h"
#include "core/server/server.h"
#include "core/signer/signer.h"

namespace kovrin::port {

// "record not found": a write that changes or removes a record found no row
// with its key (nothing is created). Compare with Is().
inline const Error& ErrRecordNotFound() {
  static const Error e = Error::Sentinel("record not found", base::ErrorKind::kNotFound);
  return e;
}

// The typed writes of the stored records, each one statement. Column names
// never leave the store: every write names what it changes.
//
// A write that changes or removes a record returns ErrRecordNotFound() when
// no row has its key; "insert or overwrite" writes (Put*, Insert*) never do.
// A write the database refuses (a unique value taken, a text it cannot
// store, a full disk) returns that error; a unique value already taken
// carries the kind kConflict. Every other failure is the database's, with the
// kind kInternal; a channel or policy write on a gateway without that store
// fails with the kind kUnavailable.
//
// Implemented by adapter::repo::RecordWriter over the record stores: on the
// shared database, where each call is a statement of its own and its change
// hooks run after it, and as the writes of one unit, run inside the unit's
// transaction, whose hooks run after its commit (port/units.h).
class RecordWrites {
 public:
  virtual ~RecordWrites() = default;

  // ---- signers
  // Insert or, for an existing id, overwrite every column.
  [[nodiscard]] virtual Status PutSigner(const core::signer::SignerRecord& signer) = 0;
  // Overwrite every column of the existing row.
  [[nodiscard]] virtual Status SaveSigner(const core::signer::SignerRecord& signer) = 0;
  [[nodiscard]] virtual Status SetSignerName(std::string_view signer_id, std::string_view name) = 0;
  // The role and the group scope ("" for none) together.
  [[nodiscard]] virtual Status SetSignerRole(std::string_view signer_id, std::string_view role,
                                             std::string_view server_group) = 0;
  // The last-seen time only; runs no change hook (it is nobody's change).
  [[nodiscard]] virtual Status TouchSigner(std::string_view signer_id, Time last_seen) = 0;
  [[nodiscard]] virtual Status DeleteSigner(std::string_view signer_id) = 0;

  // ---- enrolled devices
  // Insert or, for an existing id, overwrite every column.
  [[nodiscard]] virtual Status PutDevice(const core::device::EnrolledDevice& device) = 0;
  // Overwrite every column of the existing row.
  [[nodiscard]] virtual Status SaveDevice(const core::device::EnrolledDevice& device) = 0;
  [[nodiscard]] virtual Status SetDeviceName(std::string_view device_id, std::string_view name) = 0;
  // "" clears the owner.
  [[nodiscard]] virtual Status SetDeviceOwner(std::string_view device_id, std::string_view owner_signer_id) = 0;
  // Clears the approval; everything else stays.
  [[nodiscard]] virtual Status RevokeDevice(std::string_view device_id) = 0;
  // The client name and version a device's requests reported.
  [[nodiscard]] virtual Status SetDeviceClient(std::string_view device_id, std::string_view client_name,
                                               std::string_view client_version) = 0;
  // The last-seen time only; runs no change hook.
  [[nodiscard]] virtual Status TouchDevice(std::string_view device_id, Time last_seen) = 0;
  [[nodiscard]] virtual Status DeleteDevice(std::string_view device_id) = 0;

  // ---- server groups, servers, rules
  // Insert or overwrite (id, name, creation time and author).
  [[nodiscard]] virtual Status PutGroup(const core::server::ServerGroup& group) = 0;
  [[nodiscard]] virtual Status DeleteGroup(std::string_view group_id) = 0;
  // Insert a new server. Another server with the same hostname (exact
  // comparison) or the same id: kConflict.
  [[nodiscard]] virtual Status InsertServer(const core::server::Server& server) = 0;
  // Sets name, hostname, address, ports, group, principals and tags of the
  // existing row; its creation time and author stay. A hostname another
  // server has: kConflict.
  [[nodiscard]] virtual Status UpdateServer(const core::server::Server& server) = 0;
  [[nodiscard]] virtual Status DeleteServer(std::string_view server_id) = 0;
  // Insert a new rule, after every stored rule in the load order. An id
  // already stored: kConflict. The issuer's certificate and signature are
  // not stored.
  [[nodiscard]] virtual Status InsertRule(const core::access::ConditionAccessRule& rule) = 0;
  // Overwrite every stored member of the existing rule; it keeps its place in
  // the load order.
  [[nodiscard]] virtual Status UpdateRule(const core::access::ConditionAccessRule& rule) = 0;
  [[nodiscard]] virtual Status DeleteRule(std::string_view rule_id) = 0;

  // ---- notification channels and client policies
  // Insert the channel or, for an existing id, overwrite kind, name, enabled,
  // configuration (sealed here), health, reason, streak and update time; the
  // creation time and the last success stay as stored.
  [[nodiscard]] virtual Status PutNotifyChannel(const core::notify::Channel& channel) = 0;
  [[nodiscard]] virtual Status DeleteNotifyChannel(std::string_view channel_id) = 0;
  // Insert or replace the policy of its component (times in UTC, whole
  // seconds).
  [[nodiscard]] virtual Status PutClientPolicy(const core::device::ClientPolicy& policy) = 0;
  [[nodiscard]] virtual Status DeleteClientPolicy(std::string_view component) = 0;
};

}  // namespace kovrin::port
