# The whole certificate road on real kovrin-gateway processes (SQLite; one
# and two gateways on PostgreSQL, the two with Redis) beside the ledger's own
# limit on the same database. bench/road-bench.sh runs it with servers of its
# own. Prints the ratios; exits 1 when one misses its target.
kovrin_add_bench(road_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/road_bench.cpp
  DEPS kovrin_adapter_repo kovrin_ledger kovrin_dbx kovrin_protocol kovrin_core_sig kovrin_crypto kovrin_json
       kovrin_testsupport kovrin_testsupport_ca Threads::Threads)
target_include_directories(road_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(road_bench PRIVATE KOVRIN_GATEWAY_BINARY="$<TARGET_FILE:kovrin-gateway>")
add_dependencies(road_bench kovrin-gateway)
