# The browser console: proof-checked session requests from 64 connections
# beside raw P-256 verifies, and a trivial route with 10,000 change polls
# held versus none. Prints the ratios; exits 1 when one misses its target.
kovrin_add_bench(web_bench
  SOURCES web_bench.cpp
  DEPS kovrin_api_console kovrin_testsupport_api kovrin_api_phone kovrin_adapter_repo kovrin_adapter_state
       kovrin_adapter_cluster kovrin_crypto kovrin_freeze Threads::Threads)
