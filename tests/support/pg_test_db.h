// A database of its own on the PostgreSQL test server, so tests running in
// parallel never see each other's tables.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace kovrin::testing {

class TestPostgresDatabase {
 public:
  // Creates a uniquely named database on the server that `server_conninfo`
  // reaches (KOVRIN_TEST_PG).
  [[nodiscard]] static Result<std::unique_ptr<TestPostgresDatabase>> Create(const std::string& server_conninfo);
  // Drops the database, ending any connection still open on it.
  ~TestPostgresDatabase();
  TestPostgresDatabase(const TestPostgresDatabase&) = delete;
  TestPostgresDatabase& operator=(const TestPostgresDatabase&) = delete;

  // A libpq conninfo for the new database.
  const std::string& conninfo() const { return conninfo_; }
  const std::string& name() const { return name_; }

 private:
  TestPostgresDatabase(std::string server, std::string name, std::string conninfo)
      : server_(std::move(server)), name_(std::move(name)), conninfo_(std::move(conninfo)) {}
  std::string server_;
  std::string name_;
  std::string conninfo_;
};

}  // namespace kovrin::testing
