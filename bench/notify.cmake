kovrin_add_bench(notify_bench
  SOURCES notify_bench.cpp
  DEPS kovrin_adapter_notify kovrin_adapter_repo kovrin_httpclient kovrin_dbx)
