# Registrations and enrolments over HTTP beside bare store inserts, and the
# identity-certificate re-check beside bare hub checks, against a test CA.
# Prints the ratios; exits 1 when one misses its target.
kovrin_add_bench(onboarding_bench
  SOURCES onboarding_bench.cpp
  DEPS kovrin_testsupport_api kovrin_api_phone kovrin_adapter_repo kovrin_adapter_state kovrin_adapter_castore kovrin_dbx
       kovrin_gatewaykey kovrin_freeze kovrin_testsupport_ca kovrin_testsupport_admin kovrin_ledger Threads::Threads)
