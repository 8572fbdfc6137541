kovrin_add_bench(key_bench
  SOURCES key_bench.cpp
  DEPS kovrin_gatewaykey kovrin_core_sig kovrin_crypto kovrin_protocol OpenSSL::Crypto)
