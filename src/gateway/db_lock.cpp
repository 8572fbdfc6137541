#include "gateway/db_lock.h"

#include <filesystem>
#include <system_error>

#include "base/strings.h"
#include "dbx/db.h"

namespace kovrin::gateway {

Result<std::unique_ptr<base::FileLock>> LockSQLiteDatabase(const Config& cfg) {
  if (dbx::Normalize(cfg.DBDriver) != dbx::kDriverSQLite) return std::unique_ptr<base::FileLock>();
  auto file = dbx::SQLiteFile(dbx::SQLiteDSN(cfg.DBPath));
  // The lock is the first step of opening the database: what keeps it from
  // being taken keeps the database from opening too.
  if (!file) return file.error().Wrap("open database");
  if (*file == ":memory:") return std::unique_ptr<base::FileLock>();
  // Two names of one file (a relative path, a link) share one lock.
  std::error_code ec;
  std::filesystem::path path = std::filesystem::weakly_canonical(*file, ec);
  if (ec) path = std::filesystem::absolute(*file, ec);
  if (ec) path = *file;
  const std::string db = path.string();
  const std::string lock_path = db + ".lock";
  std::string holder;
  auto lock = base::FileLock::TryLock(lock_path, &holder);
  if (lock) return lock;
  if (!lock.error().Is(base::ErrLockHeld())) return lock.error().Wrap("open database");
  const std::string who = holder.empty() ? "" : base::StrCat("process ", holder, ", ");
  return lock.error().WrapAs(base::StrCat("database ", db, " is in use by another gateway (", who, "lock file ",
                                          lock_path, "); a gateway on SQLite runs alone"));
}

}  // namespace kovrin::gateway
