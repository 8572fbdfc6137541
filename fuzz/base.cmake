# The value layer's parsers of outside text: times, durations, Base64, hex,
# integers, UTF-8, and addresses.
kovrin_add_fuzzer(base_fuzz
  SOURCES base_fuzz.cpp
  DEPS kovrin_base)
