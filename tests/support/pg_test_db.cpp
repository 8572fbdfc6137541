/*
 * Creates and drops a randomly named database through short-lived connections made with the
 * server's own conninfo, not the new database's, because PostgreSQL refuses to drop the database a
 * session is connected to.
 */
#include "support/pg_test_db.h"

#include "base/bytes.h"
#include "base/strings.h"
#include "crypto/digest.h"
#include "dbx/db.h"

namespace kovrin::testing {

Result<std::unique_ptr<TestPostgresDatabase>> TestPostgresDatabase::Create(const std::string& server_conninfo) {
  auto suffix = crypto::RandomBytes(6);
  if (!suffix) return suffix.error();
  // Six random bytes give 12 hex digits, so the name has 21 characters and needs no quoting in the
  // SQL.
  const std::string name = "kovrin_t_" + base::HexEncode(*suffix);
  auto admin = dbx::Open("postgres", server_conninfo, {.MaxOpenConns = 1, .MaxIdleConns = 0});
  if (!admin) return admin.error();
  if (auto st = (*admin)->Exec(StrCat("CREATE DATABASE ", name)); !st) return st.error().Wrap("create test database");
  (void)(*admin)->Close();
  // In a libpq conninfo the last occurrence of a key wins.
  return std::unique_ptr<TestPostgresDatabase>(
      new TestPostgresDatabase(server_conninfo, name, StrCat(server_conninfo, " dbname=", name)));
}

TestPostgresDatabase::~TestPostgresDatabase() {
  auto admin = dbx::Open("postgres", server_, {.MaxOpenConns = 1, .MaxIdleConns = 0});
  // Errors are dropped, as a destructor cannot return them.
  if (admin) (void)(*admin)->Exec(StrCat("DROP DATABASE IF EXISTS ", name_, " WITH (FORCE)"));
}

}  // namespace kovrin::testing
