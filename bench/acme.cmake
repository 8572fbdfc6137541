# TLS handshakes per second on the HTTPS listener: the certificate chosen in
# the handshake by the ACME certificate manager beside the same certificate
# loaded from files (target: at least 90% of the files' rate).
kovrin_add_bench(acme_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/acme_bench.cpp
  DEPS kovrin_adapter_acme kovrin_adapter_httpapi kovrin_testsupport_http OpenSSL::SSL OpenSSL::Crypto
       Threads::Threads)
