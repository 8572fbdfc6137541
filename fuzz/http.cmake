kovrin_add_fuzzer(http_framing SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_framing_fuzz.cpp DEPS kovrin_adapter_httpapi)
