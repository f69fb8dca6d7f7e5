# Helpers that keep each module's and each test folder's CMakeLists.txt short.
#
#   km_module(<name> DEPS <targets...>)  -> static library km_<name> from the
#       folder's *.cpp files, include roots src/ and the generated headers
#       (km_version.h).
#   km_tests(<name> DEPS <targets...>)   -> test binary test_<name> from the
#       folder's *.cpp files, linked with GoogleTest and discovered by CTest.
#   km_test_roots(<target>)              -> KM_SOURCE_ROOT / KM_BINARY_ROOT.

# The tests' own code is compiled with light optimisation and line tables
# only: about half the compile time of -O2 -g, while the modules they test
# keep the release flags (benchmarks keep them throughout).
set(km_test_code_flags "$<$<CONFIG:RelWithDebInfo,Release>:-O1;-g1>")

# Precompiled headers: the standard, JSON and formatting headers (and, for
# the tests, GoogleTest) that nearly every file parses are compiled once per
# build and shared by every module and every test program. -DKM_PCH=OFF
# builds without them.
option(KM_PCH "share precompiled headers between the modules and between the tests" ON)
set(km_pch_headers <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <string> <string_view> <thread> <vector> <fmt/format.h> <nlohmann/json.hpp>)
if(KM_PCH)
  set(km_pch_anchor ${CMAKE_BINARY_DIR}/generated/pch_anchor.cpp)
  file(WRITE ${km_pch_anchor} "// The translation unit the shared precompiled headers are built for.\n")
  add_library(km_pch_src OBJECT ${km_pch_anchor})
  target_link_libraries(km_pch_src PRIVATE PkgConfig::FMT)
  target_precompile_headers(km_pch_src PRIVATE ${km_pch_headers})
  add_library(km_pch_tests OBJECT ${km_pch_anchor})
  target_compile_options(km_pch_tests PRIVATE ${km_test_code_flags})
  target_include_directories(km_pch_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(km_pch_tests PRIVATE PkgConfig::FMT GTest::gtest)
  target_precompile_headers(km_pch_tests PRIVATE ${km_pch_headers} <gtest/gtest.h>
    <test_support/build_roots.h>)
endif()

function(km_module name)
  cmake_parse_arguments(KM "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(km_${name} STATIC ${srcs})
  target_include_directories(km_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${KM_GENERATED_INCLUDE_DIR})
  target_link_libraries(km_${name} PUBLIC ${KM_DEPS} PkgConfig::FMT Threads::Threads)
  if(KM_PCH)
    target_precompile_headers(km_${name} REUSE_FROM km_pch_src)
  endif()
  set_property(GLOBAL APPEND PROPERTY KM_MODULES km_${name})
endfunction()

# KM_SOURCE_ROOT and KM_BINARY_ROOT for a test or benchmark program, found at
# run time (tests/test_support/build_roots.h): no checkout's path is compiled
# into an object, so a compiler cache serves every clone alike.
function(km_test_roots target)
  target_compile_options(${target} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/test_support/build_roots.h)
endfunction()

function(km_test_program target)
  target_compile_options(${target} PRIVATE ${km_test_code_flags})
  if(KM_PCH)
    # The roots header comes with the shared test headers.
    target_precompile_headers(${target} REUSE_FROM km_pch_tests)
  else()
    km_test_roots(${target})
  endif()
endfunction()

function(km_tests name)
  cmake_parse_arguments(KM "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${KM_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  km_test_program(test_${name})
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# Every module library, for linking the program.
define_property(GLOBAL PROPERTY KM_MODULES BRIEF_DOCS "module libraries" FULL_DOCS "module libraries")
