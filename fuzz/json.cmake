# The JSON reader and the records read from requests, peers and stores.
kovrin_add_fuzzer(json_fuzz
  SOURCES json_fuzz.cpp
  DEPS kovrin_json kovrin_protocol kovrin_core_access kovrin_core_signer kovrin_core_device kovrin_core_server)
