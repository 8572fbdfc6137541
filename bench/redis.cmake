# UpdateRequest throughput of the state stores; bench/redis-bench.sh runs it
# against a private redis-server beside redis-benchmark's SET rate.
kovrin_add_bench(redis_bench
  SOURCES redis_bench.cpp
  DEPS kovrin_adapter_state kovrin_redis)
