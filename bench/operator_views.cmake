# The operator views of the client and phone API on a 100,000-entry SQLite
# ledger against the bare ledger reads they make. Prints the figures; exits 1
# when one misses its target.
kovrin_add_bench(operator_views_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/operator_views_bench.cpp
  DEPS kovrin_testsupport_api kovrin_api_phone kovrin_adapter_repo kovrin_ledger kovrin_dbx kovrin_freeze Threads::Threads)
