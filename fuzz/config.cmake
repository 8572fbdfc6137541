# The TOML configuration file.
kovrin_add_fuzzer(config_fuzz
  SOURCES config_fuzz.cpp
  DEPS kovrin_config)
