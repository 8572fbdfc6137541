# The road of one certificate request through the approval engine beside the
# cost of its signatures and store calls; bench/orchestrator-bench.sh runs it
# on the memory store and on Redis beside redis-benchmark.
kovrin_add_bench(orchestrator_bench
  SOURCES orchestrator_bench.cpp
  DEPS kovrin_orchestrator kovrin_adapter_state kovrin_redis kovrin_core_sig kovrin_crypto kovrin_gatewaykey)
