# Ledger appends and chain validation against plain SQL baselines (SQLite, and
# PostgreSQL when KOVRIN_TEST_PG is set), and three gateway processes against
# one. Prints the ratios; exits 1 when one misses its target.
kovrin_add_bench(ledger_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ledger_bench.cpp
  DEPS kovrin_ledger kovrin_dbx)
