// The record store: the durable copy of signers, enrolled devices, server
// groups, servers and access rules in five tables of the shared database
// (SQLite or PostgreSQL, the same statements on both).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/repo/hooks.h"
#include "base/error.h"
#include "base/time.h"
#include "core/access/rule.h"
#include "core/device/device.h"
#include "core/server/server.h"
#include "core/signer/signer.h"
#include "dbx/db.h"
#include "logging/logging.h"
#include "port/record_writes.h"
#include "port/record_sync.h"
#include "port/root_lookup.h"

namespace kovrin::adapter::repo {

// Record kinds and operations handed to change hooks (port/record_sync.h).
using port::kKindDevice;
using port::kKindGroup;
using port::kKindRule;
using port::kKindServer;
using port::kKindSigner;
using port::kOpDelete;
using port::kOpUpsert;

// hook(kind, op, id) after a write succeeded.
using RecordChangeHook = std::function<void(std::string_view kind, std::string_view op, std::string_view id)>;

// Keeps no copy of any record: every call is one statement of its own,
// outside any transaction. Thread-safe; the only state is the hook list.
// The gateway changes records through RecordWriter (port::RecordWrites);
// the writes here put records in place directly, for tests and benchmarks
// (a record as another gateway writes it). Each reports a database failure
// as an error and logs it at error level with the record kind and id; after
// a successful write the hooks run on the caller's task, before the call
// returns. Loads return fresh records.
class Store final : public port::RootLookup, public port::RecordLoader {
 public:
  // Use New.
  Store(dbx::DB& db, logging::Logger logger, const Clock& clock);

  // Appends a hook (a null one is ignored). Hooks are never removed; after
  // each successful write they run in registration order on the writer's task.
  void SetOnChange(RecordChangeHook hook) { hooks_.Add(std::move(hook)); }
  // Nothing to release: the database belongs to the caller.
  Status Close() { return Ok(); }

  // Deletes by key; a key without a row is no error.
  Status DeleteSigner(std::string_view signer_id);
  Status DeleteGroupStore(std::string_view group_id);
  Status DeleteRule(std::string_view rule_id);
  // Insert or, for an existing key, overwrite every column.
  Status InsertSigner(const core::signer::SignerRecord& signer);
  Status InsertDevice(const core::device::EnrolledDevice& device);
  Status SaveGroup(const core::server::ServerGroup& group);
  // Every stored member; the issuer's certificate and signature are not
  // stored. A rule keeps its place in the load order when it is overwritten.
  Status SaveRule(const core::access::ConditionAccessRule& rule);
  // Fails when another server already has the same hostname (exact
  // comparison).
  Status SaveServer(const core::server::Server& server);
  // Overwrites every column of an existing row. Never creates one: a missing
  // row gives ErrRecordNotFound.
  Status SaveSigner(const core::signer::SignerRecord& signer);

  // port::RootLookup
  Result<bool> HasRoot() override;

  // Every stored record of a kind, for the start-up load. Order: signers by
  // registration time, devices by enrolment time, groups and servers by
  // creation time, ties by id in byte order; rules in the order they were
  // first saved (a rule overwritten later keeps its place). A failed query is
  // an error; a row whose columns do not convert is left out and logged
  // ("store_row_unreadable"). Unparsable times read as the zero time (an
  // absent optional time), unparsable lists as empty lists.
  Result<std::vector<core::signer::SignerRecord>> LoadSigners() override;
  Result<std::vector<core::device::EnrolledDevice>> LoadDevices() override;
  Result<std::vector<core::server::ServerGroup>> LoadGroups() override;
  Result<std::vector<core::server::Server>> LoadServers() override;
  Result<std::vector<core::access::ConditionAccessRule>> LoadRules() override;

  // One record by key, or nullopt when there is no such row. A failed query
  // or a row whose columns do not convert is an error.
  Result<std::optional<core::signer::SignerRecord>> LoadSigner(std::string_view signer_id) override;
  Result<std::optional<core::device::EnrolledDevice>> LoadDevice(std::string_view device_id) override;
  Result<std::optional<core::server::ServerGroup>> LoadGroup(std::string_view group_id) override;
  Result<std::optional<core::server::Server>> LoadServer(std::string_view server_id) override;
  Result<std::optional<core::access::ConditionAccessRule>> LoadRule(std::string_view rule_id) override;

 private:
  friend Result<std::unique_ptr<Store>> New(dbx::DB& db, logging::Logger logger, const Clock& clock);

  // Runs one write statement and returns the rows it changed; a failure is
  // logged with the record kind and id and returned under `context`.
  Result<int64_t> Run(std::string_view context, std::string_view kind, std::string_view op, std::string_view id,
                      std::string_view sql, const std::vector<dbx::Arg>& args);
  // The same on `x` (a unit's transaction or the shared database).
  Result<int64_t> RunOn(dbx::Executor& x, std::string_view context, std::string_view kind, std::string_view op,
                        std::string_view id, std::string_view sql, const std::vector<dbx::Arg>& args);
  // The typed writes (record_writer.h) use the statements, the hooks and the
  // rule sequence.
  friend class RecordWriter;
  friend class Units;
  // Run, then the hooks.
  Status Write(std::string_view context, std::string_view kind, std::string_view op, std::string_view id,
               std::string_view sql, const std::vector<dbx::Arg>& args);

  int64_t NextRuleSeq();

  dbx::DB& db_;  // shared pool, owned by the caller; thread-safe itself
  logging::Logger logger_;  // also the typed writes' (RecordWriter)
  const Clock& clock_;
  // The last sequence number given to a new rule; atomic, no lock.
  std::atomic<int64_t> last_rule_seq_{0};
  HookList<std::string_view, std::string_view, std::string_view> hooks_;
};

// Creates the five tables when they are missing and brings tables of older
// installations up to date (column migrations; a migration that fails is
// logged and skipped, as another gateway may be running the same one). Error:
// "init store schema: <cause>". `db` and `clock` must outlive the store; the
// clock numbers rules in the order they are first saved.
Result<std::unique_ptr<Store>> New(dbx::DB& db, logging::Logger logger = logging::Default(),
                                   const Clock& clock = base::SystemClock());

}  // namespace kovrin::adapter::repo
