# Build helpers shared by every module, test and benchmark.

set(KOVRIN_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wnon-virtual-dtor -Wimplicit-fallthrough
    -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # -Wno-restrict: GCC 12 reports false overlaps inside std::string at -O2/-O3
  # (GCC bug 105329).
  list(APPEND KOVRIN_WARNINGS -Wshadow=local -Wno-restrict)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Clang has no -Wshadow=local; its -Wshadow-uncaptured-local is the nearest.
  list(APPEND KOVRIN_WARNINGS -Wshadow-uncaptured-local)
endif()

# Test tables of aggregates (vectors inside brace-initialised structs, a
# vector's back() after a copy) draw false maybe-uninitialized and
# array-bounds reports from GCC 12 once inlined at -O2/-O3; the sanitizer
# builds check these paths at run time instead.
set(KOVRIN_TEST_WARNINGS ${KOVRIN_WARNINGS})
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KOVRIN_TEST_WARNINGS -Wno-maybe-uninitialized -Wno-array-bounds)
endif()

if(KOVRIN_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KOVRIN_BUILD_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  if(NOT KOVRIN_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KOVRIN_BUILD_FUZZ brings its own sanitizers: leave KOVRIN_SANITIZE empty")
  endif()
  # Coverage feedback for libFuzzer in every library; the fuzzer's own main is
  # linked into the fuzz targets only (kovrin_add_fuzzer).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(KOVRIN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(KOVRIN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KOVRIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KOVRIN_SANITIZE must be empty, 'address' or 'thread'")
endif()

find_program(KOVRIN_CCACHE ccache)
if(KOVRIN_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${KOVRIN_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KOVRIN_CCACHE})
  # With debug information ccache keys every object on the build directory
  # it names, so a clone in another place would miss the whole cache. Named
  # relative to the source tree, and with CCACHE_BASEDIR set (scripts/test,
  # scripts/run), every clone shares it.
  add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
endif()

# Adds every direct or nested folder of `dir` that holds a CMakeLists.txt.
function(kovrin_add_subdirectories dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(d ${f} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()

# kovrin_module(<name> SOURCES ... [PUBLIC ...] [PRIVATE ...])
# One module = one folder = one static library kovrin_<name>. `name` is the path
# under src/ with "/" replaced by "_" (src/core/access -> core_access).
# A module without sources (the interfaces in src/port) is an INTERFACE library.
function(kovrin_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(NOT M_SOURCES)
    add_library(kovrin_${name} INTERFACE)
    target_include_directories(kovrin_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kovrin_${name} INTERFACE ${M_PUBLIC})
    return()
  endif()
  add_library(kovrin_${name} STATIC ${M_SOURCES})
  target_include_directories(kovrin_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(kovrin_${name} PRIVATE ${KOVRIN_WARNINGS})
  target_link_libraries(kovrin_${name} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE})
endfunction()

# kovrin_add_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK ...] [TSAN])
# A GoogleTest executable; each test case becomes one CTest test. TSAN marks the
# test as a concurrency test that scripts/test also runs under ThreadSanitizer.
# RESOURCE_LOCK names a shared resource (a test server's state) whose tests
# must not run at the same time.
function(kovrin_add_test name)
  cmake_parse_arguments(T "TSAN" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${KOVRIN_TEST_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  set(labels ${T_LABELS})
  if(T_TSAN)
    list(APPEND labels tsan)
    set_property(GLOBAL APPEND PROPERTY KOVRIN_TSAN_TESTS ${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY KOVRIN_ALL_TESTS ${name})
  set(props TIMEOUT 300)
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props}
                       WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endfunction()

# Targets `kovrin_tests` (every test binary) and `kovrin_tsan_tests` (the
# concurrency tests only, for the ThreadSanitizer build).
function(kovrin_finish_tests)
  get_property(all GLOBAL PROPERTY KOVRIN_ALL_TESTS)
  get_property(tsan GLOBAL PROPERTY KOVRIN_TSAN_TESTS)
  add_custom_target(kovrin_tests DEPENDS ${all})
  add_custom_target(kovrin_tsan_tests DEPENDS ${tsan})
endfunction()
