# The key and signature parsers: SubjectPublicKeyInfo, PKCS#8, PEM, raw keys
# and points, and the check of a peer's signature.
kovrin_add_fuzzer(keys_fuzz
  SOURCES keys_fuzz.cpp
  DEPS kovrin_crypto kovrin_core_sig)
