/*
 * Keeps signers, enrolled devices, server groups, servers and access rules in SQL tables, one row
 * per record, and tells registered hooks about changes. SQL texts are generated from column lists,
 * and the Args and Decode functions follow those lists by position, so a column change has to be
 * made in the list, the encoder, the decoder and the schema together. New has to run first, as it
 * creates and migrates the tables and seeds the rule sequence. Store writes go through Run or
 * Write, while RecordWriter sends its own through Record, which adds row-count checks, conflict
 * errors and deferred hooks; both end in RunOn. Loads read whole tables or one row and put lists
 * in order in memory.
 */
#include "adapter/repo/store.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "adapter/repo/codec.h"
#include "adapter/repo/record_writer.h"
#include "base/strings.h"

namespace kovrin::adapter::repo {
namespace {

using core::access::ApprovalStep;
using core::access::ConditionAccessRule;
using core::device::EnrolledDevice;
using core::server::Server;
using core::server::ServerGroup;
using core::signer::SignerRecord;
using internal::Columns;
using internal::EncodeList;
using internal::EncodeOptTime;
using internal::EncodeTime;

using ColumnList = std::span<const std::string_view>;

// Column orders of every statement; the key comes first.
constexpr std::array<std::string_view, 23> kSignerColumns = {
    "signer_id",     "name",          "public_key",   "key_type",          "platform",
    "model",         "os_version",    "role",         "server_group",      "registered_at",
    "approved",      "last_seen",     "push_token",   "identity_cert",     "verification_code",
    "push_sandbox",  "approved_at",   "approved_by",  "push_pubkey",       "request_key",
    "identity_cert_verified", "pending_identity_cert", "pending_identity_cert_at"};
// DeviceArgs and DecodeDevice walk this list by position. Two text columns swapped in just one of
// the three places would still be written and read without an error, with the values in the wrong
// fields.
constexpr std::array<std::string_view, 19> kDeviceColumns = {
    "device_id",     "name",           "hostname",        "os_type",         "os_version",
    "public_key",    "key_type",       "enrolled_by",     "enrolled_at",     "approved",
    "last_seen",     "identity_cert",  "verification_code", "owner_signer_id", "key_source",
    "fallback_reason", "client_version", "client_name",   "identity_cert_verified"};
// The first entry serves as the conflict target and as the WHERE column in the generated
// statements, so it has to be the primary key.
constexpr std::array<std::string_view, 4> kGroupColumns = {"id", "name", "created_at", "created_by"};
constexpr std::array<std::string_view, 11> kServerColumns = {"id",       "name",       "hostname", "ip",
                                                             "port",     "ports",      "group_id", "principals",
                                                             "tags",     "created_at", "created_by"};
// The seq column is left out on purpose: statements that need it append it themselves, and the
// updates generated from this list therefore cannot move a rule in the order.
constexpr std::array<std::string_view, 12> kRuleColumns = {
    "rule_id",   "name",           "device_id",   "device_ids", "source_network", "server_id",
    "principal", "approval_chain", "ttl_seconds", "created_by", "created_at",     "updated_at"};

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a column added here alone would
// not reach a database that already has the table. Later columns therefore come through
// kMigrations, on new databases too; signers.identity_cert, for example, exists there and not
// here.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS signers (
  signer_id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  public_key BYTEA NOT NULL,
  key_type TEXT NOT NULL,
  platform TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  os_version TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL DEFAULT 'user',
  server_group TEXT NOT NULL DEFAULT '',
  registered_at TEXT NOT NULL,
  approved INTEGER NOT NULL DEFAULT 0,
  last_seen TEXT NOT NULL,
  push_token TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS enrolled_devices (
  device_id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  hostname TEXT NOT NULL DEFAULT '',
  os_type TEXT NOT NULL DEFAULT '',
  os_version TEXT NOT NULL DEFAULT '',
  public_key BYTEA NOT NULL,
  key_type TEXT NOT NULL DEFAULT 'ed25519',
  enrolled_by TEXT NOT NULL DEFAULT '',
  enrolled_at TEXT NOT NULL,
  approved INTEGER NOT NULL DEFAULT 0,
  last_seen TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS server_groups_store (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  created_by TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS servers_store (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  hostname TEXT NOT NULL UNIQUE,
  ip TEXT NOT NULL DEFAULT '',
  port INTEGER NOT NULL DEFAULT 22,
  ports TEXT NOT NULL DEFAULT '[]',
  group_id TEXT NOT NULL,
  principals TEXT NOT NULL DEFAULT '[]',
  tags TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  created_by TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS rules_store (
  rule_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  device_id TEXT NOT NULL DEFAULT '*',
  device_ids TEXT NOT NULL DEFAULT '[]',
  source_network TEXT NOT NULL DEFAULT '*',
  server_id TEXT NOT NULL,
  principal TEXT NOT NULL,
  approval_chain TEXT NOT NULL DEFAULT '[]',
  ttl_seconds INTEGER NOT NULL DEFAULT 3600,
  created_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

// One column to add to one table. A definition that says NOT NULL also needs a DEFAULT, because
// rows already in the table must get a value when the column appears.
struct Migration {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// Applied in this order at every start. The last row gives rules their
// save sequence: first-match order has to survive restarts and be the same on
// every gateway, and creation times alone tie within a second.
constexpr std::array<Migration, 25> kMigrations = {{
    {"servers_store", "principals", "TEXT NOT NULL DEFAULT '[]'"},
    {"servers_store", "ports", "TEXT NOT NULL DEFAULT '[]'"},
    {"servers_store", "name", "TEXT NOT NULL DEFAULT ''"},
    {"signers", "push_token", "TEXT NOT NULL DEFAULT ''"},
    {"signers", "identity_cert", "BYTEA"},
    {"signers", "identity_cert_verified", "INTEGER NOT NULL DEFAULT 0"},
    {"signers", "pending_identity_cert", "BYTEA"},
    {"signers", "pending_identity_cert_at", "TEXT NOT NULL DEFAULT ''"},
    {"signers", "verification_code", "TEXT NOT NULL DEFAULT ''"},
    {"signers", "push_sandbox", "INTEGER NOT NULL DEFAULT 0"},
    {"signers", "approved_at", "TEXT NOT NULL DEFAULT ''"},
    {"signers", "approved_by", "TEXT NOT NULL DEFAULT ''"},
    {"signers", "push_pubkey", "BYTEA"},
    {"signers", "request_key", "BYTEA"},
    {"enrolled_devices", "approved_at", "TEXT NOT NULL DEFAULT ''"},
    {"enrolled_devices", "identity_cert", "BYTEA"},
    {"enrolled_devices", "identity_cert_verified", "INTEGER NOT NULL DEFAULT 0"},
    {"enrolled_devices", "verification_code", "TEXT NOT NULL DEFAULT ''"},
    {"enrolled_devices", "owner_signer_id", "TEXT NOT NULL DEFAULT ''"},
    {"enrolled_devices", "key_source", "TEXT NOT NULL DEFAULT ''"},
    {"enrolled_devices", "fallback_reason", "TEXT NOT NULL DEFAULT ''"},
    {"enrolled_devices", "client_version", "TEXT NOT NULL DEFAULT ''"},
    {"enrolled_devices", "client_name", "TEXT NOT NULL DEFAULT ''"},
    {"rules_store", "device_ids", "TEXT NOT NULL DEFAULT '[]'"},
    {"rules_store", "seq", "BIGINT NOT NULL DEFAULT 0"},
}};

// The names go into the SQL text unquoted, so they have to come from constants such as the lists
// above; values travel as arguments instead.
std::string Joined(ColumnList cols) {
  std::string out;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) out += ", ";
    out += cols[i];
  }
  return out;
}

// Numbering starts at 1, as the SQL parameters do: n = 3 gives "$1, $2, $3", and n = 0 gives an
// empty string.
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ", ";
    out += StrCat("$", i);
  }
  return out;
}

// "col = excluded.col" for every column after the key.
std::string SetExcluded(ColumnList cols) {
  // "excluded" is the row the insert proposed, so the new values win. For {"id", "name"} the
  // result is "name = excluded.name"; a list with just the key would give an empty SET and invalid
  // SQL, so lists need two columns or more.
  std::string out;
  for (size_t i = 1; i < cols.size(); ++i) {
    if (i > 1) out += ", ";
    out += StrCat(cols[i], " = excluded.", cols[i]);
  }
  return out;
}

// Inserts a row or, when the key is taken, overwrites all its other listed columns, creation
// fields included. Only a clash on cols[0] is turned into an update; a clash on another unique
// column, such as servers_store.hostname, still fails.
std::string UpsertSQL(std::string_view table, ColumnList cols) {
  return StrCat("INSERT INTO ", table, " (", Joined(cols), ") VALUES (", Placeholders(cols.size()),
                ") ON CONFLICT (", cols[0], ") DO UPDATE SET ", SetExcluded(cols));
}

// Every column after the key set from $2 on; the key is $1.
std::string UpdateSQL(std::string_view table, ColumnList cols) {
  // Index i maps to parameter i + 1, the same numbering the insert uses, so one argument vector
  // fits both statements. For kGroupColumns the text starts "UPDATE server_groups_store SET name =
  // $2, created_at = $3".
  std::string set;
  for (size_t i = 1; i < cols.size(); ++i) {
    if (i > 1) set += ", ";
    set += StrCat(cols[i], " = $", i + 1);
  }
  return StrCat("UPDATE ", table, " SET ", set, " WHERE ", cols[0], " = $1");
}

// The extra text lands directly after the last column and has to bring its own comma, as in ",
// seq". There is no ORDER BY, since the callers sort the decoded records.
std::string SelectSQL(std::string_view table, ColumnList cols, std::string_view extra = "") {
  return StrCat("SELECT ", Joined(cols), extra, " FROM ", table);
}

// The key column is a primary key, so the query yields one row or none.
std::string SelectOneSQL(std::string_view table, ColumnList cols) {
  return StrCat(SelectSQL(table, cols), " WHERE ", cols[0], " = $1");
}

// A key that matches nothing is no SQL error, just a count of 0; whether that matters is up to the
// caller.
std::string DeleteSQL(std::string_view table, std::string_view key) {
  return StrCat("DELETE FROM ", table, " WHERE ", key, " = $1");
}

// The member initialisers build the texts from the column lists, which keeps the parameter numbers
// in step with the encoders. The hand-written statements below have their own parameter order, and
// their callers have to follow it.
struct Statements {
  // Despite its name this is an upsert: inserting a signer whose id exists replaces the stored
  // values.
  std::string insert_signer = UpsertSQL("signers", kSignerColumns);
  // A plain update, so saving a signer that has been deleted meanwhile affects 0 rows instead of
  // bringing it back.
  std::string save_signer = UpdateSQL("signers", kSignerColumns);
  std::string delete_signer = DeleteSQL("signers", "signer_id");
  std::string select_signers = SelectSQL("signers", kSignerColumns);
  std::string select_signer = SelectOneSQL("signers", kSignerColumns);

  // The same split as for signers: the insert overwrites an existing device, the save does not
  // create a missing one.
  std::string insert_device = UpsertSQL("enrolled_devices", kDeviceColumns);
  std::string save_device = UpdateSQL("enrolled_devices", kDeviceColumns);
  std::string delete_device = DeleteSQL("enrolled_devices", "device_id");
  std::string select_devices = SelectSQL("enrolled_devices", kDeviceColumns);
  std::string select_device = SelectOneSQL("enrolled_devices", kDeviceColumns);

  std::string save_group = UpsertSQL("server_groups_store", kGroupColumns);
  std::string delete_group = DeleteSQL("server_groups_store", "id");
  std::string select_groups = SelectSQL("server_groups_store", kGroupColumns);
  std::string select_group = SelectOneSQL("server_groups_store", kGroupColumns);

  std::string save_server = UpsertSQL("servers_store", kServerColumns);
  // The id is the last parameter here, $9, not $1 as in the generated updates, so ServerArgs does
  // not fit. The created_at and created_by columns are not listed and keep their stored values.
  std::string update_server =
      "UPDATE servers_store SET name = $1, hostname = $2, ip = $3, port = $4, ports = $5, group_id = $6, "
      "principals = $7, tags = $8 WHERE id = $9";
  std::string delete_server = DeleteSQL("servers_store", "id");
  std::string select_servers = SelectSQL("servers_store", kServerColumns);
  std::string select_server = SelectOneSQL("servers_store", kServerColumns);

  // A new rule takes the sequence number $13; an overwritten one keeps its
  // own (seq is not in the update list).
  std::string save_rule = StrCat("INSERT INTO rules_store (", Joined(kRuleColumns), ", seq) VALUES (",
                                 Placeholders(kRuleColumns.size() + 1), ") ON CONFLICT (rule_id) DO UPDATE SET ",
                                 SetExcluded(kRuleColumns));
  std::string delete_rule = DeleteSQL("rules_store", "rule_id");

  // The typed writes (RecordWriter): plain inserts where a taken key is a
  // conflict, updates of named columns.
  std::string set_signer_name = "UPDATE signers SET name = $2 WHERE signer_id = $1";
  // Role and server group change in one statement, so no reader sees the new role with the old
  // group.
  std::string set_signer_role = "UPDATE signers SET role = $2, server_group = $3 WHERE signer_id = $1";
  std::string touch_signer = "UPDATE signers SET last_seen = $2 WHERE signer_id = $1";
  std::string set_device_name = "UPDATE enrolled_devices SET name = $2 WHERE device_id = $1";
  std::string set_device_owner = "UPDATE enrolled_devices SET owner_signer_id = $2 WHERE device_id = $1";
  // Clears the approval flag and nothing else; the row with its key, owner and certificate stays.
  std::string revoke_device = "UPDATE enrolled_devices SET approved = 0 WHERE device_id = $1";
  // The name is $2 and the version $3, the reverse of their order in kDeviceColumns.
  std::string set_device_client =
      "UPDATE enrolled_devices SET client_name = $2, client_version = $3 WHERE device_id = $1";
  std::string touch_device = "UPDATE enrolled_devices SET last_seen = $2 WHERE device_id = $1";
  // Without an ON CONFLICT clause a taken id or hostname raises a unique violation, which
  // RecordWriter::Record reports as a conflict.
  std::string insert_server = StrCat("INSERT INTO servers_store (", Joined(kServerColumns), ") VALUES (",
                                     Placeholders(kServerColumns.size()), ")");
  // The sequence number is $13, one past the 12 columns of the list. A taken rule_id fails instead
  // of overwriting the rule.
  std::string insert_rule = StrCat("INSERT INTO rules_store (", Joined(kRuleColumns), ", seq) VALUES (",
                                   Placeholders(kRuleColumns.size() + 1), ")");
  // Built from the list without seq, so an edited rule keeps its place in the first-match order.
  std::string update_rule = UpdateSQL("rules_store", kRuleColumns);
  // With the extra column, seq arrives at index 12, right after the listed columns; LoadRules
  // reads it there.
  std::string select_rules = SelectSQL("rules_store", kRuleColumns, ", seq");
  // A single rule needs no ordering, so seq is not fetched.
  std::string select_rule = SelectOneSQL("rules_store", kRuleColumns);
};

// Built on the first call, which C++ makes thread-safe for function statics, and constant
// afterwards. Callers can hand out views of the strings without copying them.
const Statements& SQL() {
  static const Statements s;
  return s;
}

// --- encodings -----------------------------------------------------------

std::vector<dbx::Arg> SignerArgs(const SignerRecord& s) {
  // The 23 values stand in the order of kSignerColumns, with the id as $1, and serve both the
  // upsert and the update.
  return {s.SignerID,
          s.Name,
          dbx::Arg(s.PublicKey),
          s.KeyType,
          s.Platform,
          s.Model,
          s.OSVersion,
          s.Role,
          s.ServerGroup,
          EncodeTime(s.RegisteredAt),
          s.Approved,
          EncodeTime(s.LastSeen),
          s.PushToken,
          dbx::Arg(s.IdentityCert),
          s.VerificationCode,
          s.PushSandbox,
          EncodeOptTime(s.ApprovedAt),
          s.ApprovedBy,
          dbx::Arg(s.PushPubKey),
          dbx::Arg(s.RequestKey),
          s.IdentityCertVerified,
          dbx::Arg(s.PendingIdentityCert),
          EncodeOptTime(s.PendingIdentityCertAt)};
}

// Reads the columns in the order of kSignerColumns, one chained call per column. Failures are not
// checked call by call but asked for once at the end, so the record may be used only when the
// returned status is ok.
Status DecodeSigner(const dbx::Row& row, SignerRecord& s) {
  Columns c(row);
  c.Text(s.SignerID)
      .Text(s.Name)
      .Blob(s.PublicKey)
      .Text(s.KeyType)
      .Text(s.Platform)
      .Text(s.Model)
      .Text(s.OSVersion)
      .Text(s.Role)
      .Text(s.ServerGroup)
      .TimeAt(s.RegisteredAt)
      .Flag(s.Approved)
      .TimeAt(s.LastSeen)
      .Text(s.PushToken)
      .Blob(s.IdentityCert)
      .Text(s.VerificationCode)
      .Flag(s.PushSandbox)
      .OptTime(s.ApprovedAt)
      .Text(s.ApprovedBy)
      .Blob(s.PushPubKey)
      .Blob(s.RequestKey)
      .Flag(s.IdentityCertVerified)
      .Blob(s.PendingIdentityCert)
      .OptTime(s.PendingIdentityCertAt);
  return c.status();
}

// The 19 values stand in the order of kDeviceColumns. Note that the client version comes before
// the client name.
std::vector<dbx::Arg> DeviceArgs(const EnrolledDevice& d) {
  return {d.DeviceID,
          d.Name,
          d.Hostname,
          d.OSType,
          d.OSVersion,
          dbx::Arg(d.PublicKey),
          d.KeyType,
          d.EnrolledBy,
          EncodeTime(d.EnrolledAt),
          d.Approved,
          EncodeTime(d.LastSeen),
          dbx::Arg(d.IdentityCert),
          d.VerificationCode,
          d.OwnerSignerID,
          d.KeySource,
          d.FallbackReason,
          d.ClientVersion,
          d.ClientName,
          d.IdentityCertVerified};
}

// Mirrors DeviceArgs call for call; a column added to the list needs its reader at the same
// position here.
Status DecodeDevice(const dbx::Row& row, EnrolledDevice& d) {
  Columns c(row);
  c.Text(d.DeviceID)
      .Text(d.Name)
      .Text(d.Hostname)
      .Text(d.OSType)
      .Text(d.OSVersion)
      .Blob(d.PublicKey)
      .Text(d.KeyType)
      .Text(d.EnrolledBy)
      .TimeAt(d.EnrolledAt)
      .Flag(d.Approved)
      .TimeAt(d.LastSeen)
      .Blob(d.IdentityCert)
      .Text(d.VerificationCode)
      .Text(d.OwnerSignerID)
      .Text(d.KeySource)
      .Text(d.FallbackReason)
      .Text(d.ClientVersion)
      .Text(d.ClientName)
      .Flag(d.IdentityCertVerified);
  return c.status();
}

// The four values follow kGroupColumns and are used by Store::SaveGroup and
// RecordWriter::PutGroup.
std::vector<dbx::Arg> GroupArgs(const ServerGroup& g) {
  return {g.ID, g.Name, EncodeTime(g.CreatedAt), g.CreatedBy};
}

Status DecodeGroup(const dbx::Row& row, ServerGroup& g) {
  Columns c(row);
  c.Text(g.ID).Text(g.Name).TimeAt(g.CreatedAt).Text(g.CreatedBy);
  return c.status();
}

// Serves the upsert and the plain insert, which share kServerColumns. Ports, principals and tags
// are each encoded into a single text column.
std::vector<dbx::Arg> ServerArgs(const Server& s) {
  return {s.ID,         s.Name,          s.Hostname,   s.IP,
          s.Port,       EncodeList(s.Ports), s.GroupID, EncodeList(s.Principals),
          EncodeList(s.Tags), EncodeTime(s.CreatedAt), s.CreatedBy};
}

// After reading, an empty port list is filled from the single port: port 2222 with no list becomes
// {2222}, while port 0 leaves the list empty.
Status DecodeServer(const dbx::Row& row, Server& s) {
  Columns c(row);
  c.Text(s.ID)
      .Text(s.Name)
      .Text(s.Hostname)
      .Text(s.IP)
      .Int(s.Port)
      .List(s.Ports)
      .Text(s.GroupID)
      .List(s.Principals)
      .List(s.Tags)
      .TimeAt(s.CreatedAt)
      .Text(s.CreatedBy);
  // Rows written before the list existed hold only the single port.
  if (s.Ports.empty() && s.Port > 0) s.Ports = {s.Port};
  return c.status();
}

// The device_id column repeats the first entry of the list, or "*" when the list is empty: {"d1",
// "d2"} stores "d1" beside the full list. Because DecodeRule fills an empty list from device_id, a
// rule saved with no devices reads back with {"*"}.
std::vector<dbx::Arg> RuleArgs(const ConditionAccessRule& r) {
  return {r.ID,
          r.Name,
          r.DeviceIDs.empty() ? std::string("*") : r.DeviceIDs.front(),
          EncodeList(r.DeviceIDs),
          r.SourceNetwork,
          r.ServerID,
          r.Principal,
          EncodeList(r.ApprovalChain),
          r.TTLSeconds,
          r.CreatedBy,
          EncodeTime(r.CreatedAt),
          EncodeTime(r.UpdatedAt)};
}

// The chain as the writer stores it, read without the general parser; any
// other form (escapes, spacing, other members) takes the general one.
std::optional<std::vector<ApprovalStep>> FastChain(std::string_view text) {
  using internal::FastScanner;
  // A result without a value means "not in the fast form", not "no steps"; an empty chain is
  // returned as an empty vector.
  std::vector<ApprovalStep> out;
  // Both spellings of an empty chain are handled first, because the loop below expects at least
  // one step after the bracket.
  if (text == "null" || text == "[]") return out;
  FastScanner sc(text);
  if (!sc.Eat("[")) return std::nullopt;
  // Reads one step per round and goes on while a comma follows. In "[{...},]" the comma starts
  // another round, which finds no object and gives up, so a trailing comma is left to the general
  // parser.
  do {
    ApprovalStep step;
    // The match is literal, including member order and the lack of spaces. If the writer's output
    // changes, nothing breaks, but chains then take the slower path.
    if (!sc.Eat("{\"step\":") || !sc.Int(step.Step) || !sc.Eat(",\"signer_id\":") || !sc.String(step.SignerID) ||
        !sc.Eat(",\"signer_name\":") || !sc.String(step.SignerName) || !sc.Eat("}")) {
      return std::nullopt;
    }
    out.push_back(std::move(step));
  } while (sc.Eat(","));
  // Text after the closing bracket also counts as a mismatch, so a partly matched string is not
  // taken for a whole chain.
  if (!sc.Eat("]") || !sc.AtEnd()) return std::nullopt;
  return out;
}

// Tests whether the fast path gave an answer, not whether there are steps, so an empty chain does
// not fall through to the general parser.
std::vector<ApprovalStep> DecodeChain(std::string_view text) {
  if (auto fast = FastChain(text)) return std::move(*fast);
  return internal::DecodeList<ApprovalStep>(text);
}

// Reads the 12 listed columns and ignores what follows, so it works on rows with seq and without
// it. The single device_id goes to a local variable first, as it matters just when the list turns
// out empty.
Status DecodeRule(const dbx::Row& row, ConditionAccessRule& r) {
  Columns c(row);
  std::string device_id;
  c.Text(r.ID)
      .Text(r.Name)
      .Text(device_id)
      .List(r.DeviceIDs)
      .Text(r.SourceNetwork)
      .Text(r.ServerID)
      .Text(r.Principal)
      .Custom([&r](std::string_view text) { r.ApprovalChain = DecodeChain(text); })
      .Int(r.TTLSeconds)
      .Text(r.CreatedBy)
      .TimeAt(r.CreatedAt)
      .TimeAt(r.UpdatedAt);
  // Rows written before the list existed hold only the single device.
  if (r.DeviceIDs.empty() && !device_id.empty()) r.DeviceIDs = {device_id};
  return c.status();
}

// Creation order: the instant (whatever offset it was written in), then the
// id in byte order.
template <class T>
void SortByTime(std::vector<T>& list, Time T::*at, std::string T::*id) {
  // Times are compared after decoding because their text can carry different offsets: 10:00+02:00
  // is 08:00 UTC and belongs before 09:00 UTC, though its text sorts after. The id breaks ties,
  // since std::sort may otherwise put equal elements in any order.
  std::sort(list.begin(), list.end(), [&](const T& a, const T& b) {
    if (!(a.*at).Equal(b.*at)) return (a.*at).Before(b.*at);
    return a.*id < b.*id;
  });
}

}  // namespace

// Does no database work. New prepares the schema and seeds last_rule_seq_, so stores should be
// obtained from there.
Store::Store(dbx::DB& db, logging::Logger logger, const Clock& clock)
    : db_(db), logger_(logger.With({{"component", "store"}})), clock_(clock) {}

// Fails if the schema lock or the base script fails. A migration that fails is logged and the
// others still run, so the store can open with a column missing.
Result<std::unique_ptr<Store>> New(dbx::DB& db, logging::Logger logger, const Clock& clock) {
  const logging::Logger log = logger.With({{"component", "store"}});
  // Under the schema lock, gateways starting together create and migrate the
  // tables one after another.
  const Status locked = db.WithSchemaLock([&](dbx::Executor& x) -> Status {
    // The base tables have to exist before the migrations can add columns to them.
    if (auto st = x.ExecScript(kSchema); !st) return st;
    for (const Migration& m : kMigrations) {
      // A column that is really missing shows in the writes that need it.
      if (auto st = dbx::AddColumnIfMissing(x, m.table, m.column, m.definition); !st) {
        log.Warn("store_migration_failed", {{"table", m.table}, {"column", m.column}, {"error", st.error()}});
      }
    }
    return Ok();
  });
  if (!locked) return locked.error().Wrap("init store schema");
  auto store = std::make_unique<Store>(db, logger, clock);
  // Runs after the migrations because seq is itself a migrated column. COALESCE turns the NULL of
  // an empty table into 0. A failed read does not stop the store from opening; it just leaves
  // last_rule_seq_ at its initial value.
  if (auto row = db.QueryRow("SELECT COALESCE(MAX(seq), 0) FROM rules_store"); row && *row) {
    int64_t last = 0;
    if ((*row)->Get(0, last)) store->last_rule_seq_ = last;
  }
  return store;
}

// Runs directly on the store's database and returns the number of affected rows, for callers that
// have to tell a hit from a miss.
Result<int64_t> Store::Run(std::string_view context, std::string_view kind, std::string_view op,
                           std::string_view id, std::string_view sql, const std::vector<dbx::Arg>& args) {
  return RunOn(db_, context, kind, op, id, sql, args);
}

// The executor is a parameter so that RecordWriter can run the same path on one it was given. It
// logs failures with kind, operation and id but not the arguments, and it fires no hook; that
// stays with the caller.
Result<int64_t> Store::RunOn(dbx::Executor& x, std::string_view context, std::string_view kind, std::string_view op,
                             std::string_view id, std::string_view sql, const std::vector<dbx::Arg>& args) {
  auto n = x.Exec(sql, args);
  if (!n) {
    logger_.Error("store_write_failed", {{"kind", kind}, {"op", op}, {"id", id}, {"error", n.error()}});
    return n.error().Wrap(context);
  }
  return *n;
}

// Hooks fire once the statement has succeeded. The row count is not looked at, so deleting an id
// that does not exist returns ok and still fires the delete hook.
Status Store::Write(std::string_view context, std::string_view kind, std::string_view op, std::string_view id,
                    std::string_view sql, const std::vector<dbx::Arg>& args) {
  auto n = Run(context, kind, op, id, sql, args);
  if (!n) return n.error();
  hooks_.Fire(kind, op, id);
  return Ok();
}

// --- signers -------------------------------------------------------------

Status Store::InsertSigner(const SignerRecord& s) {
  // Registering an existing id replaces its row, since the statement is an upsert.
  return Write("insert signer", kKindSigner, kOpUpsert, s.SignerID, SQL().insert_signer, SignerArgs(s));
}

// Goes through Run instead of Write because it needs the row count: 0 rows means the signer is
// gone, which is reported as not found and fires no hook.
Status Store::SaveSigner(const SignerRecord& s) {
  auto n = Run("save signer", kKindSigner, kOpUpsert, s.SignerID, SQL().save_signer, SignerArgs(s));
  if (!n) return n.error();
  if (*n == 0) {
    logger_.Warn("save_signer_no_row", {{"signer_id", s.SignerID}});
    return port::ErrRecordNotFound().Wrap("save signer");
  }
  hooks_.Fire(kKindSigner, kOpUpsert, s.SignerID);
  return Ok();
}

Status Store::DeleteSigner(std::string_view signer_id) {
  return Write("delete signer", kKindSigner, kOpDelete, signer_id, SQL().delete_signer, {dbx::Arg(signer_id)});
}

// --- devices -------------------------------------------------------------

Status Store::InsertDevice(const EnrolledDevice& d) {
  // Overwrites the row of a device that is already enrolled under this id.
  return Write("insert device", kKindDevice, kOpUpsert, d.DeviceID, SQL().insert_device, DeviceArgs(d));
}

// --- groups, servers, rules ----------------------------------------------

Status Store::SaveGroup(const ServerGroup& g) {
  return Write("save group", kKindGroup, kOpUpsert, g.ID, SQL().save_group, GroupArgs(g));
}

// Removes the group row alone. The schema has no foreign key on servers_store.group_id, so servers
// of the group stay and keep its id.
Status Store::DeleteGroupStore(std::string_view group_id) {
  return Write("delete group", kKindGroup, kOpDelete, group_id, SQL().delete_group, {dbx::Arg(group_id)});
}

// Replaces a server with the same id, but fails when another id already holds the hostname, which
// is unique.
Status Store::SaveServer(const Server& s) {
  return Write("save server", kKindServer, kOpUpsert, s.ID, SQL().save_server, ServerArgs(s));
}

// Takes a fresh sequence number on each call, though an overwritten rule keeps its old one.
// Numbers can therefore be skipped; their order matters, not their spacing.
Status Store::SaveRule(const ConditionAccessRule& r) {
  std::vector<dbx::Arg> args = RuleArgs(r);
  args.emplace_back(NextRuleSeq());
  return Write("save rule", kKindRule, kOpUpsert, r.ID, SQL().save_rule, args);
}

// The save time in nanoseconds, kept strictly rising within this process and
// above every number stored when the store was opened, so that a clock set
// back does not put new rules before old ones on this gateway. Gateways
// sharing the database order their rules by their clocks.
int64_t Store::NextRuleSeq() {
  const int64_t now = clock_.Now().UnixNano();
  int64_t last = last_rule_seq_.load();
  int64_t next = 0;
  do {
    // With last = 1005, a clock at 2000 gives 2000, while a clock set back to 1000 gives 1006.
    // When another thread got in between, the exchange fails and reloads last, so the loop
    // computes again and two threads cannot get the same number.
    next = std::max(now, last + 1);
  } while (!last_rule_seq_.compare_exchange_weak(last, next));
  return next;
}

Status Store::DeleteRule(std::string_view rule_id) {
  return Write("delete rule", kKindRule, kOpDelete, rule_id, SQL().delete_rule, {dbx::Arg(rule_id)});
}

// --- reads ---------------------------------------------------------------

Result<bool> Store::HasRoot() {
  // Tests the role and nothing else, so a root signer counts whether approved or not. A query
  // error is passed on instead of being read as "no root".
  auto row = db_.QueryRow("SELECT EXISTS(SELECT 1 FROM signers WHERE role = 'root')");
  if (!row) return row.error();
  if (!*row) return false;
  bool exists = false;
  if (auto st = (*row)->Get(0, exists); !st) return st.error();
  return exists;
}

namespace {

// Decodes every row; rows that do not convert are logged and left out.
template <class T, class Decode>
Result<std::vector<T>> LoadAll(dbx::DB& db, const logging::Logger& log, std::string_view kind,
                               std::string_view sql, Decode decode) {
  auto rows = db.Query(sql);
  if (!rows) return rows.error().Wrap(StrCat("load ", kind, "s"));
  std::vector<T> out;
  out.reserve(rows->size());
  for (const dbx::Row& row : *rows) {
    // A new record for each row keeps fields of an unreadable row from leaking into the next one.
    T rec{};
    if (auto st = decode(row, rec); !st) {
      // The key is column 0 in these selects, so it can often still be read for the log. If that
      // fails too, the id is logged empty.
      std::string id;
      (void)row.Get(0, id);
      log.Error("store_row_unreadable", {{"kind", kind}, {"id", id}, {"error", st.error()}});
      continue;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// Unlike LoadAll it reports an unreadable row as an error, because the caller asked for that
// record. A missing row is no error but an empty optional, so callers have to check both levels.
template <class T, class Decode>
Result<std::optional<T>> LoadOne(dbx::DB& db, std::string_view kind, std::string_view sql, std::string_view id,
                                 Decode decode) {
  auto row = db.QueryRow(sql, {dbx::Arg(id)});
  if (!row) return row.error().Wrap(StrCat("load ", kind, " ", id));
  if (!*row) return std::optional<T>();
  T rec{};
  if (auto st = decode(**row, rec); !st) return st.error().Wrap(StrCat("load ", kind, " ", id));
  return std::optional<T>(std::move(rec));
}

}  // namespace

// The order is set here and not in SQL: by registration time, then by id. A failed load skips the
// sort and is returned as it is.
Result<std::vector<SignerRecord>> Store::LoadSigners() {
  auto list = LoadAll<SignerRecord>(db_, logger_, kKindSigner, SQL().select_signers, DecodeSigner);
  if (list) SortByTime(*list, &SignerRecord::RegisteredAt, &SignerRecord::SignerID);
  return list;
}

Result<std::vector<EnrolledDevice>> Store::LoadDevices() {
  auto list = LoadAll<EnrolledDevice>(db_, logger_, kKindDevice, SQL().select_devices, DecodeDevice);
  if (list) SortByTime(*list, &EnrolledDevice::EnrolledAt, &EnrolledDevice::DeviceID);
  return list;
}

Result<std::vector<ServerGroup>> Store::LoadGroups() {
  auto list = LoadAll<ServerGroup>(db_, logger_, kKindGroup, SQL().select_groups, DecodeGroup);
  if (list) SortByTime(*list, &ServerGroup::CreatedAt, &ServerGroup::ID);
  return list;
}

Result<std::vector<Server>> Store::LoadServers() {
  auto list = LoadAll<Server>(db_, logger_, kKindServer, SQL().select_servers, DecodeServer);
  if (list) SortByTime(*list, &Server::CreatedAt, &Server::ID);
  return list;
}

Result<std::vector<ConditionAccessRule>> Store::LoadRules() {
  // Carries the sequence number next to the rule for sorting, as the rule type does not receive
  // it.
  struct Seq {
    int64_t seq = 0;
    ConditionAccessRule rule;
  };
  // A row fails as a whole if either the rule or its number cannot be read; LoadAll then logs it
  // and leaves it out of the list.
  auto decode = [](const dbx::Row& row, Seq& out) -> Status {
    if (auto st = DecodeRule(row, out.rule); !st) return st;
    return row.Get(kRuleColumns.size(), out.seq);
  };
  auto list = LoadAll<Seq>(db_, logger_, kKindRule, SQL().select_rules, decode);
  if (!list) return list.error();
  // Rules saved before the sequence existed share 0 and keep creation order.
  std::sort(list->begin(), list->end(), [](const Seq& a, const Seq& b) {
    if (a.seq != b.seq) return a.seq < b.seq;
    if (!a.rule.CreatedAt.Equal(b.rule.CreatedAt)) return a.rule.CreatedAt.Before(b.rule.CreatedAt);
    return a.rule.ID < b.rule.ID;
  });
  std::vector<ConditionAccessRule> out;
  out.reserve(list->size());
  // Drops the numbers after sorting; from here on the position in the vector is the order of the
  // rules.
  for (Seq& s : *list) out.push_back(std::move(s.rule));
  return out;
}

Result<std::optional<SignerRecord>> Store::LoadSigner(std::string_view signer_id) {
  return LoadOne<SignerRecord>(db_, kKindSigner, SQL().select_signer, signer_id, DecodeSigner);
}

Result<std::optional<EnrolledDevice>> Store::LoadDevice(std::string_view device_id) {
  return LoadOne<EnrolledDevice>(db_, kKindDevice, SQL().select_device, device_id, DecodeDevice);
}

Result<std::optional<ServerGroup>> Store::LoadGroup(std::string_view group_id) {
  return LoadOne<ServerGroup>(db_, kKindGroup, SQL().select_group, group_id, DecodeGroup);
}

Result<std::optional<Server>> Store::LoadServer(std::string_view server_id) {
  return LoadOne<Server>(db_, kKindServer, SQL().select_server, server_id, DecodeServer);
}

Result<std::optional<ConditionAccessRule>> Store::LoadRule(std::string_view rule_id) {
  return LoadOne<ConditionAccessRule>(db_, kKindRule, SQL().select_rule, rule_id, DecodeRule);
}

}  // namespace kovrin::adapter::repo

// --- typed writes (record_writer.h) ----------------------------------------

namespace kovrin::adapter::repo {

// The direct form: statements run on the store's own database, and with no notes the hooks fire
// right after each write.
RecordWriter::RecordWriter(Store& store, NotifyStore* channels, ClientPolicyStore* policies)
    : store_(store), channels_(channels), policies_(policies), x_(store.db_), notes_(nullptr) {}

// The unit form: statements run on x, and changes are collected in notes instead of fired. Only
// the address of notes is kept, so it has to outlive the writer.
RecordWriter::RecordWriter(Store& store, NotifyStore* channels, ClientPolicyStore* policies, dbx::Executor& x,
                           UnitNotes& notes)
    : store_(store), channels_(channels), policies_(policies), x_(x), notes_(&notes) {}

// The common path of the writes below. A hook is announced only after the statement succeeded and
// the row check passed, so a miss leaves no trace in the notes.
Status RecordWriter::Record(std::string_view context, std::string_view kind, std::string_view op,
                            std::string_view id, std::string_view sql, const std::vector<dbx::Arg>& args, Need need,
                            bool hook) {
  auto n = store_.RunOn(x_, context, kind, op, id, sql, args);
  if (!n) {
    // A unique violation becomes a conflict, so callers can tell a taken key or hostname from a
    // database failure. Other errors keep their kind.
    if (dbx::KindOf(n.error()) == dbx::ErrorKind::kUniqueViolation) return n.error().WithKind(base::ErrorKind::kConflict);
    return n.error();
  }
  // A write that must hit an existing row turns a count of 0 into not found. Upserts and inserts
  // pass Need::kAny and skip this.
  if (need == Need::kRow && *n == 0) return port::ErrRecordNotFound().Wrap(context);
  if (!hook) return Ok();
  if (notes_ != nullptr) {
    // Copies the views into strings, because the notes can be read after the caller's arguments
    // are gone.
    notes_->records.push_back({std::string(kind), std::string(op), std::string(id)});
  } else {
    store_.hooks_.Fire(kind, op, id);
  }
  return Ok();
}

// An upsert, so a taken id is overwritten and not reported as a conflict.
Status RecordWriter::PutSigner(const SignerRecord& s) {
  return Record("put signer", kKindSigner, kOpUpsert, s.SignerID, SQL().insert_signer, SignerArgs(s), Need::kAny);
}

// Writes all columns from s, so s should be a fresh copy; changes made since it was loaded are
// overwritten. The setters below touch just the columns they name.
Status RecordWriter::SaveSigner(const SignerRecord& s) {
  return Record("save signer", kKindSigner, kOpUpsert, s.SignerID, SQL().save_signer, SignerArgs(s), Need::kRow);
}

Status RecordWriter::SetSignerName(std::string_view signer_id, std::string_view name) {
  return Record("set signer name", kKindSigner, kOpUpsert, signer_id, SQL().set_signer_name, {signer_id, name},
                Need::kRow);
}

Status RecordWriter::SetSignerRole(std::string_view signer_id, std::string_view role, std::string_view server_group) {
  return Record("set signer role", kKindSigner, kOpUpsert, signer_id, SQL().set_signer_role,
                {signer_id, role, server_group}, Need::kRow);
}

// Passes hook=false, so a last-seen update changes the row without notifying listeners.
Status RecordWriter::TouchSigner(std::string_view signer_id, Time last_seen) {
  return Record("touch signer", kKindSigner, kOpUpsert, signer_id, SQL().touch_signer,
                {signer_id, EncodeTime(last_seen)}, Need::kRow, /*hook=*/false);
}

// Stricter than Store::DeleteSigner: a missing id gives not found and no hook.
Status RecordWriter::DeleteSigner(std::string_view signer_id) {
  return Record("delete signer", kKindSigner, kOpDelete, signer_id, SQL().delete_signer, {signer_id}, Need::kRow);
}

Status RecordWriter::PutDevice(const EnrolledDevice& d) {
  return Record("put device", kKindDevice, kOpUpsert, d.DeviceID, SQL().insert_device, DeviceArgs(d), Need::kAny);
}

Status RecordWriter::SaveDevice(const EnrolledDevice& d) {
  return Record("save device", kKindDevice, kOpUpsert, d.DeviceID, SQL().save_device, DeviceArgs(d), Need::kRow);
}

Status RecordWriter::SetDeviceName(std::string_view device_id, std::string_view name) {
  return Record("set device name", kKindDevice, kOpUpsert, device_id, SQL().set_device_name, {device_id, name},
                Need::kRow);
}

Status RecordWriter::SetDeviceOwner(std::string_view device_id, std::string_view owner_signer_id) {
  return Record("set device owner", kKindDevice, kOpUpsert, device_id, SQL().set_device_owner,
                {device_id, owner_signer_id}, Need::kRow);
}

// Announced as an upsert, not a delete, because the device row remains. Revoking twice succeeds
// both times, as the update still matches the row.
Status RecordWriter::RevokeDevice(std::string_view device_id) {
  return Record("revoke device", kKindDevice, kOpUpsert, device_id, SQL().revoke_device, {device_id}, Need::kRow);
}

// The argument order follows set_device_client: name, then version.
Status RecordWriter::SetDeviceClient(std::string_view device_id, std::string_view client_name,
                                     std::string_view client_version) {
  return Record("set device client", kKindDevice, kOpUpsert, device_id, SQL().set_device_client,
                {device_id, client_name, client_version}, Need::kRow);
}

// Fires no hook, like TouchSigner, but an unknown device is still reported as not found.
Status RecordWriter::TouchDevice(std::string_view device_id, Time last_seen) {
  return Record("touch device", kKindDevice, kOpUpsert, device_id, SQL().touch_device,
                {device_id, EncodeTime(last_seen)}, Need::kRow, /*hook=*/false);
}

Status RecordWriter::DeleteDevice(std::string_view device_id) {
  return Record("delete device", kKindDevice, kOpDelete, device_id, SQL().delete_device, {device_id}, Need::kRow);
}

Status RecordWriter::PutGroup(const ServerGroup& g) {
  return Record("put group", kKindGroup, kOpUpsert, g.ID, SQL().save_group, GroupArgs(g), Need::kAny);
}

Status RecordWriter::DeleteGroup(std::string_view group_id) {
  return Record("delete group", kKindGroup, kOpDelete, group_id, SQL().delete_group, {group_id}, Need::kRow);
}

// A taken id or hostname comes back as a conflict and leaves the existing server unchanged, unlike
// Store::SaveServer, which overwrites by id.
Status RecordWriter::InsertServer(const Server& s) {
  return Record("insert server", kKindServer, kOpUpsert, s.ID, SQL().insert_server, ServerArgs(s), Need::kAny);
}

// Lists its values by hand in the order of update_server, with the id last as $9. Creation time
// and creator in s are ignored.
Status RecordWriter::UpdateServer(const Server& s) {
  return Record("update server", kKindServer, kOpUpsert, s.ID, SQL().update_server,
                {s.Name, s.Hostname, s.IP, s.Port, EncodeList(s.Ports), s.GroupID, EncodeList(s.Principals),
                 EncodeList(s.Tags), s.ID},
                Need::kRow);
}

Status RecordWriter::DeleteServer(std::string_view server_id) {
  return Record("delete server", kKindServer, kOpDelete, server_id, SQL().delete_server, {server_id}, Need::kRow);
}

// Appends the number as $13, after the 12 rule columns. It is drawn before the insert, so a
// conflict uses one up, which leaves a harmless gap.
Status RecordWriter::InsertRule(const ConditionAccessRule& r) {
  std::vector<dbx::Arg> args = RuleArgs(r);
  args.emplace_back(store_.NextRuleSeq());
  return Record("insert rule", kKindRule, kOpUpsert, r.ID, SQL().insert_rule, args, Need::kAny);
}

// Sends 12 values and no sequence number, so the rule keeps its place. The creation fields are
// written as well, so r has to carry the stored ones if they are to survive.
Status RecordWriter::UpdateRule(const ConditionAccessRule& r) {
  return Record("update rule", kKindRule, kOpUpsert, r.ID, SQL().update_rule, RuleArgs(r), Need::kRow);
}

Status RecordWriter::DeleteRule(std::string_view rule_id) {
  return Record("delete rule", kKindRule, kOpDelete, rule_id, SQL().delete_rule, {rule_id}, Need::kRow);
}

}  // namespace kovrin::adapter::repo
