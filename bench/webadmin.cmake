# The admin action catalogue against the same port calls made directly.
# Prints the ratios; exits 1 when one misses its 80% target.
kovrin_add_bench(webadmin_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/webadmin_bench.cpp
  DEPS kovrin_webadmin kovrin_admin kovrin_gatewaykey kovrin_adapter_repo kovrin_ledger kovrin_freeze kovrin_dbx kovrin_json
       kovrin_testsupport)
