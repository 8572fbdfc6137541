# Signing round trips through the CA hub beside a raw Beast WebSocket echo
# (the baseline may use Beast: a benchmark is not a module).
kovrin_add_bench(ca_hub_bench
  SOURCES ca_hub_bench.cpp
  DEPS kovrin_adapter_castore kovrin_adapter_httpapi kovrin_protocol kovrin_json Boost::headers Threads::Threads)
