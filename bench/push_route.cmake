# Sends through the push route while another thread switches its sender every
# millisecond, beside the same threads calling the sender directly. Prints
# the ratio; exits 1 below its target.
kovrin_add_bench(push_route_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/push_route_bench.cpp
  DEPS kovrin_adapter_push)
