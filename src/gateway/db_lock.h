// One gateway process per SQLite file.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/files.h"
#include "gateway/config.h"

namespace kovrin::gateway {

// A gateway on SQLite keeps its registries, approvals and root-enrolment
// token in its own memory, so a second one on the same file would serve
// beside the first, each with its own view. For an SQLite database this takes
// the exclusive lock on "<database file>.lock" beside the file (its path made
// absolute, links resolved), to be held for the life of the process; for
// PostgreSQL and ":memory:" there is nothing to lock (nullptr). Errors: the
// file held by another gateway is base::ErrLockHeld() behind the text
// "database /data/kovrin.db is in use by another gateway (process 4242, lock
// file /data/kovrin.db.lock); a gateway on SQLite runs alone"; any other
// failure (a directory that does not exist, no right to write there) is a
// failure to open the database: "open database: open
// /data/kovrin.db.lock: no such file or directory".
Result<std::unique_ptr<base::FileLock>> LockSQLiteDatabase(const Config& cfg);

}  // namespace kovrin::gateway
