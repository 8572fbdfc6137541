// The two drivers behind dbx::Open. Private to the module.
#pragma once

#include <memory>
#include <string_view>

#include "dbx/db.h"

namespace kovrin::dbx::internal {

Result<std::unique_ptr<DB>> OpenSQLite(std::string_view dsn);
Result<std::string> SQLiteFile(std::string_view dsn);
Result<std::unique_ptr<DB>> OpenPostgres(std::string_view conninfo, const PoolOptions& pool);

// The kind of a PostgreSQL error from its SQLSTATE.
ErrorKind PostgresKind(std::string_view sqlstate);

// A database error with its kind and code; `in_doubt` for a statement that
// was sent on a connection lost before its answer (see dbx::InDoubt).
Error DatabaseError(std::string message, ErrorKind kind, std::string code, bool in_doubt = false);

// Statement texts carry one statement; anything but blanks, ";" and comments
// after it means the caller meant ExecScript.
bool OnlyBlanksLeft(std::string_view tail);

}  // namespace kovrin::dbx::internal
