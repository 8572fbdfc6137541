# Certificate requests through the client and phone API against bare ledger
# appends on the same database, and polls against raw signing of the same
# answer. Prints the ratios; exits 1 when one misses its target.
kovrin_add_bench(cert_road_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cert_road_bench.cpp
  DEPS kovrin_testsupport_api kovrin_api_phone kovrin_adapter_repo kovrin_adapter_state kovrin_orchestrator kovrin_ledger
       kovrin_dbx kovrin_gatewaykey kovrin_core_sig kovrin_crypto kovrin_freeze Threads::Threads)
