# Several gateways on one Redis: 10,000 parked long polls beside plain
# answers, and routed signing beside direct signing on the same test CA.
kovrin_add_bench(long_poll_bench
  SOURCES long_poll_bench.cpp
  DEPS kovrin_adapter_cluster kovrin_adapter_httpapi kovrin_core_changes kovrin_logging Threads::Threads)
target_include_directories(long_poll_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)

kovrin_add_bench(routed_sign_bench
  SOURCES routed_sign_bench.cpp
  DEPS kovrin_adapter_castore kovrin_adapter_state kovrin_adapter_httpapi kovrin_redis kovrin_protocol
       kovrin_core_access kovrin_testsupport_ca Threads::Threads)

# The client API's change feed: 8,000 held polls of distinct devices against
# the same connections idle and the same polls answered at once.
kovrin_add_bench(change_feed_bench
  SOURCES change_feed_bench.cpp
  DEPS kovrin_testsupport_api kovrin_api_phone kovrin_adapter_cluster kovrin_adapter_repo kovrin_adapter_httpapi
       kovrin_core_device kovrin_logging Threads::Threads)
