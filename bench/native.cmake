# Signed requests through the client and phone API over keep-alive
# connections beside raw Ed25519 verifies on as many threads, with nonces in
# memory and on Redis. Prints the ratios; exits 1 when one misses its target.
kovrin_add_bench(native_sig_bench
  SOURCES native_sig_bench.cpp
  DEPS kovrin_testsupport_api kovrin_api_phone kovrin_adapter_repo kovrin_adapter_state kovrin_redis kovrin_core_sig
       kovrin_crypto kovrin_freeze Threads::Threads)
