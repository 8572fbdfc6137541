// The durable copy of signers, enrolled devices, servers, server groups and
// access rules. The live records are held elsewhere (the registries, the
// approval engine); whoever changes one persists it through this port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "core/access/rule.h"
#include "core/device/device.h"
#include "core/server/server.h"
#include "core/signer/signer.h"

namespace kovrin::port {

// A column value for UpdateSignerField and UpdateDeviceField, already in its
// stored form: text (names, roles, ids, RFC 3339 times) or an integer (flags
// as 1 or 0).
using FieldValue = std::variant<std::string, int64_t>;

// "record not found": SaveSigner and SaveDevice for a key that has no row
// (nothing is created). Compare with Is().
inline const Error& ErrRecordNotFound() {
  static const Error e = Error::Sentinel("record not found", base::ErrorKind::kNotFound);
  return e;
}

// Thread-safe; every call is one statement on its own. Concurrent writes of
// one record are ordered by the database (the last one wins). Each write
// reports a database failure as an error and also logs it at error level with
// the record kind and id, so a caller that cannot act on it may drop it.
// After a successful write the store's change hooks run on the caller's task,
// before the call returns.
class RecordStore {
 public:
  virtual ~RecordStore() = default;

  // Deletes by key; a key without a row is no error.
  [[nodiscard]] virtual Status DeleteDevice(std::string_view device_id) = 0;
  [[nodiscard]] virtual Status DeleteGroupStore(std::string_view group_id) = 0;
  [[nodiscard]] virtual Status DeleteRule(std::string_view rule_id) = 0;
  [[nodiscard]] virtual Status DeleteServerStore(std::string_view server_id) = 0;
  [[nodiscard]] virtual Status DeleteSigner(std::string_view signer_id) = 0;

  // Insert or, for an existing key, overwrite every column.
  [[nodiscard]] virtual Status InsertDevice(const core::device::EnrolledDevice& device) = 0;
  [[nodiscard]] virtual Status InsertSigner(const core::signer::SignerRecord& signer) = 0;

  // Overwrite every column of an existing row. Never creates one: a missing
  // row gives ErrRecordNotFound.
  [[nodiscard]] virtual Status SaveDevice(const core::device::EnrolledDevice& device) = 0;
  // Insert or overwrite (id, name, creation time and author).
  [[nodiscard]] virtual Status SaveGroup(const core::server::ServerGroup& group) = 0;
  // Insert or overwrite every stored member; the issuer's certificate and
  // signature are not stored. A rule keeps its place in the load order when
  // it is overwritten.
  [[nodiscard]] virtual Status SaveRule(const core::access::ConditionAccessRule& rule) = 0;
  // Insert or overwrite every member. Fails when another server already has
  // the same hostname (exact comparison).
  [[nodiscard]] virtual Status SaveServer(const core::server::Server& server) = 0;
  [[nodiscard]] virtual Status SaveSigner(const core::signer::SignerRecord& signer) = 0;

  // Sets one column of a device row (no row is no error). `column` must be a
  // stored column other than the key, e.g. "name", "approved",
  // "owner_signer_id", "client_name", "client_version", "last_seen"; any
  // other name is refused without touching the database. A change of
  // "last_seen" alone runs no change hook.
  [[nodiscard]] virtual Status UpdateDeviceField(std::string_view device_id, std::string_view column,
                                                 const FieldValue& value) = 0;
  // Sets name, hostname, address, ports, group, principals and tags of the
  // server's row; its creation time and author stay. No row is no error.
  [[nodiscard]] virtual Status UpdateServerStore(const core::server::Server& server) = 0;
  // As UpdateDeviceField, on the signer's row ("name", "role",
  // "server_group", "last_seen", ...).
  [[nodiscard]] virtual Status UpdateSignerField(std::string_view signer_id, std::string_view column,
                                                 const FieldValue& value) = 0;
};

}  // namespace kovrin::port
