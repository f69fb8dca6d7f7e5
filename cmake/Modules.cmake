# Helpers that keep each module's and each test folder's CMakeLists.txt short.
#
#   km_module(<name> DEPS <targets...>)  -> static library km_<name> from the
#       folder's *.cpp files, include roots src/ and the generated headers
#       (km_version.h).
#   km_tests(<name> DEPS <targets...>)   -> test binary test_<name> from the
#       folder's *.cpp files, linked with GoogleTest and discovered by CTest.

function(km_module name)
  cmake_parse_arguments(KM "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(km_${name} STATIC ${srcs})
  target_include_directories(km_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${KM_GENERATED_INCLUDE_DIR})
  target_link_libraries(km_${name} PUBLIC ${KM_DEPS} PkgConfig::FMT Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY KM_MODULES km_${name})
endfunction()

function(km_tests name)
  cmake_parse_arguments(KM "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${KM_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    KM_SOURCE_ROOT="${CMAKE_SOURCE_DIR}" KM_BINARY_ROOT="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# Every module library, for linking the program.
define_property(GLOBAL PROPERTY KM_MODULES BRIEF_DOCS "module libraries" FULL_DOCS "module libraries")
