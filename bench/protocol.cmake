kovrin_add_bench(protocol_bench
  SOURCES canonical_bench.cpp
  DEPS kovrin_protocol)
