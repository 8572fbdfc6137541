kovrin_add_bench(netaccess_bench
  SOURCES netaccess_bench.cpp
  DEPS kovrin_netaccess)
