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
// PostgreSQL and ":memory:" there is nothing to lock (nullptr). Error texts,
// for the command line: "database /data/kovrin.db is in use by another
// gateway (process 4242, lock file /data/kovrin.db.lock); a gateway on SQLite
// runs alone", or "lock database /data/kovrin.db: open ...: <reason>".
Result<std::unique_ptr<base::FileLock>> LockSQLiteDatabase(const Config& cfg);

}  // namespace kovrin::gateway
