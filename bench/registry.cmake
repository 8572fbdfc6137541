kovrin_add_bench(registry_bench
  SOURCES registry_bench.cpp
  DEPS kovrin_adapter_repo)
