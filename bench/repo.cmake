kovrin_add_bench(repo_bench
  SOURCES repo_bench.cpp
  DEPS kovrin_adapter_repo kovrin_testsupport_db)
