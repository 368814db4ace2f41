# Shared build rules: warnings, sanitizers, and the three kinds of target
# (library, test, fuzzer) every component folder declares.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
if(NOT ZIVUDEZ_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

set(ZIVUDEZ_WARNINGS -Wall -Wextra -Wpedantic)

# A .pc file may name its header directory with "-isystem DIR" among the
# other flags (krb5's does). FindPkgConfig turns that into an include
# directory of the imported target on the configure that runs pkg-config,
# but leaves it a compile option on every later configure, which reads the
# flags back from its cache: the compile lines change, and every source
# using the target is compiled again. This makes it the include directory
# on every configure.
function(zivudez_pkg_config_isystem target)
  get_target_property(_options ${target} INTERFACE_COMPILE_OPTIONS)
  if(NOT _options)
    return()
  endif()
  set(_kept "")
  set(_dirs "")
  set(_next_is_dir FALSE)
  foreach(_option IN LISTS _options)
    if(_next_is_dir)
      list(APPEND _dirs ${_option})
      set(_next_is_dir FALSE)
    elseif(_option STREQUAL "-isystem")
      set(_next_is_dir TRUE)
    elseif(_option MATCHES "^-isystem(.+)$")
      list(APPEND _dirs ${CMAKE_MATCH_1})
    else()
      list(APPEND _kept ${_option})
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_OPTIONS ${_kept})
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${_dirs})
endfunction()

# Sanitizer and fuzz builds keep line tables only: a report's stack needs
# no more, and full debug information makes these builds, which CI
# compiles from scratch, a quarter slower. -DZIVUDEZ_CHECK_DEBUG=-g for a
# build to inspect variables in.
set(ZIVUDEZ_CHECK_DEBUG -g1 CACHE STRING "Debug information of the sanitizer and fuzz builds")

if(ZIVUDEZ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1 ${ZIVUDEZ_CHECK_DEBUG})
  add_link_options(-fsanitize=address,undefined)
endif()

# The test programs' own code (their sources and the fixtures they link) is
# most of what the sanitizer build compiles, and its gtest-heavy functions
# take twice as long to build at -O1 as at -O0. It is compiled at -O0, still
# under both sanitizers, but without the three checks that instrument every
# pointer use and virtual call (null, alignment, vptr): at -O0 they cost a
# third of its compile time, and the code under test keeps them, with -O1.
set(ZIVUDEZ_TEST_CODE_OPTIONS "")
if(ZIVUDEZ_SANITIZE)
  set(ZIVUDEZ_TEST_CODE_OPTIONS -O0 -fno-sanitize=null,alignment,vptr)
endif()

# The sanitizer and fuzz builds link over a hundred large programs; lld does
# it several times faster than the default linker.
find_program(ZIVUDEZ_LLD ld.lld)
if(ZIVUDEZ_LLD AND (ZIVUDEZ_SANITIZE OR ZIVUDEZ_FUZZ))
  add_link_options(-fuse-ld=lld)
endif()

if(ZIVUDEZ_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      ${ZIVUDEZ_CHECK_DEBUG} -O1)
  add_link_options(-fsanitize=address,undefined)
endif()

# The libraries' GCC builds share one precompiled header of nlohmann json and
# the standard headers most of their sources include (a second off most of
# these compiles). Not in the clang fuzz build, which parses them about as
# fast as it loads them. Sources built as another C++ standard skip it
# (SKIP_PRECOMPILE_HEADERS). GCC refuses a header built without the
# _REENTRANT that -pthread defines (re2's flags bring it to some libraries),
# so every library that uses the header is compiled with -pthread; glibc no
# longer makes anything of the macro.
set(ZIVUDEZ_LIBRARY_PCH_OPTIONS -pthread)
if(NOT ZIVUDEZ_FUZZ)
  add_library(zivudez_library_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
  target_compile_options(zivudez_library_pch PRIVATE ${ZIVUDEZ_WARNINGS} ${ZIVUDEZ_LIBRARY_PCH_OPTIONS})
  target_link_libraries(zivudez_library_pch PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(zivudez_library_pch PRIVATE
    <nlohmann/json.hpp> <filesystem> <fstream> <thread> <mutex> <chrono> <map> <vector> <string>
    <optional> <functional>)
endif()

# zivudez_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per folder, named zivudez_<name>. Headers are included
# from the repository root: #include "platform/base/error.h".
function(zivudez_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(zivudez_${name} STATIC ${ARG_SOURCES})
  target_include_directories(zivudez_${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(zivudez_${name} PRIVATE ${ZIVUDEZ_WARNINGS})
  target_link_libraries(zivudez_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  # Fixtures: the peers, the *_testing builders and whatever lives in tests/.
  if(name MATCHES "^peers_|_testing$" OR CMAKE_CURRENT_SOURCE_DIR MATCHES "^${CMAKE_SOURCE_DIR}/tests(/|$)")
    target_compile_options(zivudez_${name} PRIVATE ${ZIVUDEZ_TEST_CODE_OPTIONS})
  elseif(NOT ZIVUDEZ_FUZZ)
    target_compile_options(zivudez_${name} PRIVATE ${ZIVUDEZ_LIBRARY_PCH_OPTIONS})
    target_precompile_headers(zivudez_${name} REUSE_FROM zivudez_library_pch)
  endif()
endfunction()

# zivudez_program(<name> SOURCES ... DEPS ...)
function(zivudez_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ZIVUDEZ_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZIVUDEZ_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# One precompiled header for every test program: GoogleTest, nlohmann json
# and the standard headers most tests include cost a second or two of every
# test source's compile time. The programs reuse the header this target
# builds, which therefore has their compile options (and -fPIE, being an
# executable too); GCC drops a header built with other settings with a
# -Winvalid-pch warning.
if(NOT ZIVUDEZ_FUZZ)
  add_executable(zivudez_test_pch ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
  target_compile_options(zivudez_test_pch PRIVATE ${ZIVUDEZ_WARNINGS} ${ZIVUDEZ_TEST_CODE_OPTIONS})
  target_link_libraries(zivudez_test_pch PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
  target_precompile_headers(zivudez_test_pch PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp> <filesystem> <fstream> <thread> <chrono> <mutex>)
endif()

# The order `ctest -j` starts tests in: higher COST first. A fresh build
# has no timings of an earlier run, and the whole-program tests, defined
# last, would start last, leaving one long test running alone at the end;
# by label they start first and the many short unit tests fill the slots
# at the end. An explicit COST outranks the label's.
function(zivudez_test_cost out labels)
  set(_cost 0)
  foreach(_pair e2e=40 browser=30 pg=20 peer=10)
    string(REPLACE "=" ";" _pair ${_pair})
    list(GET _pair 0 _label)
    list(GET _pair 1 _value)
    if(_label IN_LIST labels AND _value GREATER _cost)
      set(_cost ${_value})
    endif()
  endforeach()
  set(${out} ${_cost} PARENT_SCOPE)
endfunction()

# zivudez_test(<name> SOURCES ... DEPS ... [LABELS unit|peer|pg|e2e|browser] [TIMEOUT s] [COST n])
# A GoogleTest executable; each test case becomes one CTest test. Its main
# and the skip rule come from tests/support.
function(zivudez_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  if(ZIVUDEZ_FUZZ)
    return()
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT DEFINED ARG_COST)
    zivudez_test_cost(ARG_COST "${ARG_LABELS}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZIVUDEZ_WARNINGS} ${ZIVUDEZ_TEST_CODE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zivudez_test_main zivudez_test_support GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM zivudez_test_pch)
  # The list is asked of each test program as ctest starts; a sanitizer
  # build on a loaded machine can take far longer than CMake's 5 s to start.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST})
endfunction()

# zivudez_backend_test(<name> <postgres name> <prefix> SOURCES ... DEPS ... [TIMEOUT s])
# One store suite built twice: <name> on SQLite and <postgres name> on the
# tests' PostgreSQL server (label pg). The suite is instantiated for the back
# ends in <prefix>_TEST_BACKENDS; <prefix>_TEST_POSTGRES marks the
# PostgreSQL build.
function(zivudez_backend_test name pg_name prefix)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(ZIVUDEZ_FUZZ)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  zivudez_test(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} TIMEOUT ${ARG_TIMEOUT})
  target_compile_definitions(${name} PRIVATE ${prefix}_TEST_BACKENDS="sqlite")
  zivudez_test(${pg_name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} zivudez_peers_postgres LABELS pg
               TIMEOUT ${ARG_TIMEOUT})
  target_compile_definitions(${pg_name} PRIVATE ${prefix}_TEST_BACKENDS="postgres" ${prefix}_TEST_POSTGRES=1)
endfunction()

# zivudez_fuzz(<name> SOURCES ... DEPS ... CORPUS <dir>)
# A libFuzzer harness, built only in the clang fuzz build. Its checked-in
# corpus is replayed as a CTest test labelled fuzz.
function(zivudez_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT ZIVUDEZ_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY ZIVUDEZ_FUZZERS ${name})
  set_property(GLOBAL APPEND PROPERTY ZIVUDEZ_FUZZ_CORPORA "${name}=${ARG_CORPUS}")
  add_test(NAME fuzz_replay_${name}
           COMMAND ${name} -runs=0 ${ARG_CORPUS})
  set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# zivudez_embed(<output.cpp> <symbol> <namespace> <input file>)
# A generated source holding the file's bytes as
# `extern const unsigned char <symbol>[]` and `<symbol>_size`.
function(zivudez_embed output symbol namespace input)
  get_filename_component(_name ${input} NAME)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output}
            -DSYMBOL=${symbol} -DNAMESPACE=${namespace}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${_name}"
    VERBATIM)
endfunction()
