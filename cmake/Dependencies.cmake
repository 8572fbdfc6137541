# Third-party libraries, all from Debian 12 packages (installed by scripts/install-deps).
# Each is used by exactly one module's .cpp files; the rest of the code sees our own types.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)                 # all crypto; TLS
find_package(nlohmann_json 3.11 REQUIRED)        # parsed JSON values
find_package(Boost 1.74 REQUIRED)                # Beast + Asio (header-only), src/adapter/httpapi only
find_package(SQLite3 REQUIRED)                   # src/dbx only
find_package(PostgreSQL REQUIRED)                # libpq, src/dbx only
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)   # src/config only
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)       # src/redis only
pkg_check_modules(TSS2 REQUIRED IMPORTED_TARGET tss2-esys tss2-mu tss2-rc tss2-tctildr)  # src/gatewaykey only
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)  # src/enroll only
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)          # src/httpclient only

if(KOVRIN_BUILD_TESTS OR KOVRIN_BUILD_BENCH)
  # The HTTP/2 side of the fake push service in tests/support, and of nothing in src/.
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
endif()
if(KOVRIN_BUILD_TESTS OR KOVRIN_BUILD_BENCH)
  # The shared test helpers, which the benchmarks use too, build on GoogleTest.
  find_package(GTest REQUIRED)
endif()
if(KOVRIN_BUILD_TESTS)
  include(GoogleTest)
endif()
if(KOVRIN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
