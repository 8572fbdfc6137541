// What the registry sync does with the live records and their durable copy:
// it notes what a registry holds, loads what the database holds, and installs
// the loaded record only while the registry still holds what it noted. The
// record kinds are the names the record store's change hook gives.
//
// The registries implement SignerSync, DeviceSync and ServerSync beside their
// other roles (see port/signers.h, port/devices.h, port/servers.h for how
// snapshots are shared); the record store implements RecordLoader. The access
// rules are reconciled through the engine's port::Approvals (Rules, GetRule,
// ReplaceRuleIf). All implementations are safe to share between threads.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/access/rule.h"
#include "core/device/device.h"
#include "core/server/server.h"
#include "core/signer/signer.h"
#include "port/devices.h"
#include "port/servers.h"
#include "port/signers.h"

namespace kovrin::port {

// Record kinds and operations handed to the record store's change hooks.
inline constexpr std::string_view kKindSigner = "signer";
inline constexpr std::string_view kKindDevice = "device";
inline constexpr std::string_view kKindRule = "rule";
inline constexpr std::string_view kKindGroup = "group";
inline constexpr std::string_view kKindServer = "server";
inline constexpr std::string_view kOpUpsert = "upsert";
inline constexpr std::string_view kOpDelete = "delete";

// The conditional install of every ReplaceIf below: stores `record` under
// the id (removes the id when nullopt) only while `still(current)` holds for
// the record held now (nullptr when absent), the look and the change in one
// hold of the registry's write lock; true when it changed something. `still`
// must not call back into the registry.

class SignerSync {
 public:
  virtual ~SignerSync() = default;
  // As SignerLookup.
  [[nodiscard]] virtual SignerPtr Get(std::string_view signer_id) const = 0;
  [[nodiscard]] virtual std::vector<SignerPtr> List() const = 0;
  virtual bool ReplaceIf(std::string_view signer_id,
                         const std::function<bool(const core::signer::SignerRecord*)>& still,
                         std::optional<core::signer::SignerRecord> signer) = 0;
};

class DeviceSync {
 public:
  virtual ~DeviceSync() = default;
  // As DeviceLookup.
  [[nodiscard]] virtual DevicePtr Get(std::string_view device_id) const = 0;
  [[nodiscard]] virtual std::vector<DevicePtr> List() const = 0;
  virtual bool ReplaceIf(std::string_view device_id,
                         const std::function<bool(const core::device::EnrolledDevice*)>& still,
                         std::optional<core::device::EnrolledDevice> device) = 0;
};

// Groups and servers share the registry's one lock; a server installed
// without its group, or a group removed while a server is in it, is not
// refused here (the sync orders groups before servers, removals the other way
// round).
class ServerSync {
 public:
  virtual ~ServerSync() = default;
  // As ServerReader and ServerAdmin.
  [[nodiscard]] virtual GroupPtr GetGroup(std::string_view group_id) const = 0;
  [[nodiscard]] virtual ServerPtr GetServer(std::string_view server_id) const = 0;
  [[nodiscard]] virtual std::vector<GroupPtr> ListGroups() const = 0;
  [[nodiscard]] virtual std::vector<ServerPtr> ListServers() const = 0;
  virtual bool ReplaceGroupIf(std::string_view group_id,
                              const std::function<bool(const core::server::ServerGroup*)>& still,
                              std::optional<core::server::ServerGroup> group) = 0;
  virtual bool ReplaceServerIf(std::string_view server_id,
                               const std::function<bool(const core::server::Server*)>& still,
                               std::optional<core::server::Server> server) = 0;
};

// Fresh records from the database, one statement per call, nothing kept.
class RecordLoader {
 public:
  virtual ~RecordLoader() = default;
  // Every record of a kind: signers by registration time, devices by
  // enrolment time, groups and servers by creation time, ties by id in byte
  // order; rules in the order they were first saved. A failed query is an
  // error; a row whose columns do not convert is left out.
  virtual Result<std::vector<core::signer::SignerRecord>> LoadSigners() = 0;
  virtual Result<std::vector<core::device::EnrolledDevice>> LoadDevices() = 0;
  virtual Result<std::vector<core::server::ServerGroup>> LoadGroups() = 0;
  virtual Result<std::vector<core::server::Server>> LoadServers() = 0;
  virtual Result<std::vector<core::access::ConditionAccessRule>> LoadRules() = 0;
  // One record by key, or nullopt when there is no such row. A failed query
  // or a row whose columns do not convert is an error.
  virtual Result<std::optional<core::signer::SignerRecord>> LoadSigner(std::string_view signer_id) = 0;
  virtual Result<std::optional<core::device::EnrolledDevice>> LoadDevice(std::string_view device_id) = 0;
  virtual Result<std::optional<core::server::ServerGroup>> LoadGroup(std::string_view group_id) = 0;
  virtual Result<std::optional<core::server::Server>> LoadServer(std::string_view server_id) = 0;
  virtual Result<std::optional<core::access::ConditionAccessRule>> LoadRule(std::string_view rule_id) = 0;
};

}  // namespace kovrin::port
