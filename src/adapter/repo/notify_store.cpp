/*
 * Keeps notification channels and their delivery attempts in SQL, with each configuration sealed
 * before it reaches the database. A save encodes the configuration as JSON, seals it and upserts
 * the row; Scan goes the other way for both reads. Recording an attempt appends to the log, then
 * moves the channel's streak and health in a second statement. The public writes run on the shared
 * pool and fire hooks after their statement succeeds, while SaveOn and DeleteOn use the caller's
 * executor and leave the hooks to the caller. NewNotifyStore must have created the tables first.
 */
#include "adapter/repo/notify_store.h"

#include <utility>

#include "adapter/repo/codec.h"
#include "base/strings.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kovrin::adapter::repo {
namespace {

using core::notify::Channel;
using core::notify::ChannelConfig;
using internal::Columns;
using internal::EncodeTimeUTC;

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS notify_channels (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  config_sealed BYTEA NOT NULL,
  health TEXT NOT NULL DEFAULT 'unknown',
  health_reason TEXT NOT NULL DEFAULT '',
  fail_streak INTEGER NOT NULL DEFAULT 0,
  last_ok_at TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS notify_attempts (
  channel_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  ok INTEGER NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_notify_attempts_at ON notify_attempts (at);
)sql";

// The order here is a contract: the placeholders in SaveSQL, the arguments in SaveOn and the reads
// in Scan all follow it by position, so change them together.
constexpr std::string_view kColumns =
    "id, kind, name, enabled, config_sealed, health, health_reason, fail_streak, last_ok_at, created_at, updated_at";

const std::string& SaveSQL() {
  // The update list leaves out created_at and last_ok_at, so saving an existing channel keeps the
  // stored values and the passed ones count only for a new row. Health, reason and streak are
  // overwritten with what the caller holds.
  static const std::string s = StrCat(
      "INSERT INTO notify_channels (", kColumns,
      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT (id) DO UPDATE SET "
      "kind = excluded.kind, name = excluded.name, enabled = excluded.enabled, config_sealed = excluded.config_sealed, "
      "health = excluded.health, health_reason = excluded.health_reason, fail_streak = excluded.fail_streak, "
      "updated_at = excluded.updated_at");
  return s;
}

const std::string& SelectSQL() {
  static const std::string s = StrCat("SELECT ", kColumns, " FROM notify_channels");
  return s;
}

// The streak is counted by the database inside the update, so concurrent
// attempts on one channel each count once and each caller sees its own count.
constexpr std::string_view kDeliveredSQL =
    "UPDATE notify_channels SET fail_streak = 0, health = 'ok', health_reason = '', last_ok_at = $2 "
    "WHERE id = $1 RETURNING fail_streak";
// Expressions in the SET list see the row as it was before the update, hence fail_streak + 1 in
// the CASE, while RETURNING gives the new value. With a limit of 3, a stored streak of 1 becomes 2
// and health stays; a stored 2 becomes 3 and health turns 'degraded'. A permanent failure gives
// 'dead' at any streak.
constexpr std::string_view kFailedSQL =
    "UPDATE notify_channels SET fail_streak = fail_streak + 1, "
    "health = CASE WHEN CAST($2 AS INTEGER) = 1 THEN 'dead' "
    "WHEN fail_streak + 1 >= CAST($3 AS INTEGER) THEN 'degraded' ELSE health END, "
    "health_reason = $4 WHERE id = $1 RETURNING fail_streak";
constexpr int64_t kDegradedStreak = 3;

std::string EncodeConfig(const ChannelConfig& config) {
  json::Writer w;
  // An empty configuration is stored as JSON null, which DecodeConfig turns back into an empty
  // map.
  if (config.empty()) {
    w.Null();
  } else {
    w.Write(config);  // std::map: keys in byte order
  }
  return w.Take();
}

Result<ChannelConfig> DecodeConfig(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  ChannelConfig out;
  if (v->is_null()) return out;
  // The configuration is the whole document rather than a member of an object, so the reader gets
  // an empty object and serves only to convert the value and collect its error.
  static const json::Value kEmptyObject = json::Value::object();
  json::ObjectReader r(kEmptyObject);
  r.Read(*v, out, "config");
  if (auto st = r.status(); !st) return st.error();
  return out;
}

}  // namespace

NotifyStore::NotifyStore(dbx::DB& db, std::shared_ptr<const port::Sealer> sealer)
    : db_(db), sealer_(std::move(sealer)) {
  KOVRIN_CHECK(sealer_ != nullptr);
}

Result<std::unique_ptr<NotifyStore>> NewNotifyStore(dbx::DB& db, std::shared_ptr<const port::Sealer> sealer) {
  if (sealer == nullptr) return Error::Of(base::ErrorKind::kInternal, "notify store: a sealer is required");
  // Each statement has IF NOT EXISTS, so a repeated start changes nothing; by the same token,
  // editing kSchema does not alter a table that already exists.
  if (auto st = db.WithSchemaLock([](dbx::Executor& x) { return x.ExecScript(kSchema); }); !st) {
    return st.error().Wrap("init notify schema");
  }
  return std::make_unique<NotifyStore>(db, std::move(sealer));
}

Result<int64_t> NotifyStore::SaveOn(dbx::Executor& x, const Channel& c) const {
  const std::string config = EncodeConfig(c.Config);
  // Sealing comes before the statement, so a failed seal leaves the stored row untouched.
  auto sealed = sealer_->Seal(ByteView(reinterpret_cast<const uint8_t*>(config.data()), config.size()));
  if (!sealed) return sealed.error().Wrap("seal channel config");
  return x.Exec(SaveSQL(), {c.ID, c.Kind, c.Name, c.Enabled, std::move(*sealed), c.Health, c.HealthReason,
                            c.FailStreak, internal::EncodeOptTime(c.LastOKAt), EncodeTimeUTC(c.CreatedAt),
                            EncodeTimeUTC(c.UpdatedAt)});
}

// Returns 0 for an unknown id; RecordWriter reports that as not found, while DeleteNotifyChannel
// below accepts it.
Result<int64_t> NotifyStore::DeleteOn(dbx::Executor& x, std::string_view id) const {
  return x.Exec("DELETE FROM notify_channels WHERE id = $1", {dbx::Arg(id)});
}

Status NotifyStore::SaveNotifyChannel(const Channel& c) {
  auto n = SaveOn(db_, c);
  if (!n) return n.error();
  hooks_.Fire(kTopicNotifyChannels);
  return Ok();
}

Channel NotifyStore::Scan(const dbx::Row& row, Status& st) const {
  Channel c;
  int64_t enabled = 0;
  Bytes sealed;
  std::string last_ok;
  Columns cols(row);
  cols.Text(c.ID)
      .Text(c.Kind)
      .Text(c.Name)
      .Int(enabled)
      .Blob(sealed)
      .Text(c.Health)
      .Text(c.HealthReason)
      .Int(c.FailStreak)
      .Text(last_ok)
      .TimeAt(c.CreatedAt)
      .TimeAt(c.UpdatedAt);
  st = cols.status();
  // On a column error the channel is only partly filled, so callers must check st before using it.
  if (!st) return c;
  c.Enabled = enabled != 0;
  c.LastOKAt = internal::DecodeOptTime(last_ok);
  // Opening and parsing share one Result, so either failure takes the same path below and neither
  // sets st.
  auto config = [&]() -> Result<ChannelConfig> {
    auto plain = sealer_->Open(sealed);
    if (!plain) return plain.error();
    return DecodeConfig(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  }();
  if (config) {
    c.Config = std::move(*config);
  } else {
    // The row stays as it is: saving the channel again with a configuration
    // brings it back.
    c.Health = std::string(core::notify::kHealthDead);
    // Only the returned channel is marked dead, and its Config stays empty.
    c.HealthReason = StrCat(kUndecryptableConfigReason, config.error().message());
  }
  return c;
}

Result<std::optional<Channel>> NotifyStore::GetNotifyChannel(std::string_view id) {
  auto row = db_.QueryRow(StrCat(SelectSQL(), " WHERE id = $1"), {dbx::Arg(id)});
  if (!row) return row.error();
  // A missing channel is an empty optional, not an error.
  if (!*row) return std::optional<Channel>();
  Status st;
  Channel c = Scan(**row, st);
  if (!st) return st.error();
  return std::optional<Channel>(std::move(c));
}

Result<std::vector<Channel>> NotifyStore::ListNotifyChannels() {
  // The id breaks ties between equal creation times, so the order is repeatable.
  auto rows = db_.Query(StrCat(SelectSQL(), " ORDER BY created_at, id"));
  if (!rows) return rows.error();
  std::vector<Channel> out;
  out.reserve(rows->size());
  for (const dbx::Row& row : *rows) {
    Status st;
    Channel c = Scan(row, st);
    // One row with unreadable columns fails the whole listing, unlike a configuration that cannot
    // be opened.
    if (!st) return st.error();
    out.push_back(std::move(c));
  }
  return out;
}

Status NotifyStore::DeleteNotifyChannel(std::string_view id) {
  auto n = DeleteOn(db_, id);
  if (!n) return n.error();
  hooks_.Fire(kTopicNotifyChannels);
  return Ok();
}

Result<int64_t> NotifyStore::RecordNotifyAttempt(std::string_view channel_id, std::string_view event_id,
                                                 bool delivered, bool permanent, std::string_view reason, Time at) {
  // Encoded once, so the attempt's time and the channel's last_ok_at are the same text.
  const std::string when = EncodeTimeUTC(at);
  auto n = db_.Exec("INSERT INTO notify_attempts (channel_id, event_id, ok, reason, at) VALUES ($1, $2, $3, $4, $5)",
                    {dbx::Arg(channel_id), dbx::Arg(event_id), delivered, dbx::Arg(reason), when});
  if (!n) return n.error();
  // The attempt is already stored here, so its hook runs even if the health update below fails or
  // finds no channel.
  hooks_.Fire(kTopicNotifyAttempts);
  auto row = delivered ? db_.QueryRow(kDeliveredSQL, {dbx::Arg(channel_id), when})
                       : db_.QueryRow(kFailedSQL, {dbx::Arg(channel_id), permanent, kDegradedStreak, dbx::Arg(reason)});
  if (!row) return row.error();
  if (!*row) return int64_t{0};  // the channel is gone; its attempt stays
  int64_t streak = 0;
  if (auto st = (*row)->Get(0, streak); !st) return st.error();
  hooks_.Fire(kTopicNotifyChannels);
  // A delivery returns 0, and a failure returns the streak with this attempt counted.
  return streak;
}

Result<int64_t> NotifyStore::PruneNotifyAttempts(Time cutoff) {
  // The comparison is strict: an attempt exactly at the cutoff stays.
  auto n = db_.Exec("DELETE FROM notify_attempts WHERE at < $1", {EncodeTimeUTC(cutoff)});
  if (!n) return n.error();
  if (*n > 0) hooks_.Fire(kTopicNotifyAttempts);
  return *n;
}

}  // namespace kovrin::adapter::repo
