# Record-store writes and ledger appends with the assembly's change hooks
# beside the same writes without them (SQLite; PostgreSQL with Redis when
# KOVRIN_TEST_PG and KOVRIN_TEST_REDIS are set). Prints the ratios; exits 1
# when one misses its target. bench/assembly-rss.sh compares the idle
# resident memory of the binary with Redis and on SQLite alone.
kovrin_add_bench(assembly_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/assembly_bench.cpp
  DEPS kovrin_gateway kovrin_adapter_repo kovrin_ledger kovrin_dbx kovrin_testsupport_db)
