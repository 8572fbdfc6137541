# The HTTP server under load beside nginx: bench/http_wrk.sh builds on this
# binary (it needs its own main, so it is not a Google Benchmark).
add_executable(httpapi_bench_server ${CMAKE_CURRENT_SOURCE_DIR}/http_bench_server.cpp)
target_compile_options(httpapi_bench_server PRIVATE ${KOVRIN_WARNINGS})
target_link_libraries(httpapi_bench_server PRIVATE kovrin_adapter_httpapi kovrin_logging Threads::Threads)
