# Approval pushes through the Apple sender into the fake Apple service beside
# h2load posting the same payload and headers, and relay pushes beside plain
# POSTs of equal bodies. Prints the ratios; exits 1 when one misses its target.
kovrin_add_bench(push_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/push_bench.cpp
  DEPS kovrin_adapter_push kovrin_httpclient kovrin_testsupport_apns kovrin_gatewaykey)
target_include_directories(push_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
