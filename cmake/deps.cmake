# cpp-httplib and utf8proc: vcpkg ships CMake packages, Debian ships pkg-config files.
find_package(httplib CONFIG QUIET)
if(httplib_FOUND)
  add_library(tolvex_httplib INTERFACE)
  target_link_libraries(tolvex_httplib INTERFACE httplib::httplib)
else()
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(tolvex_httplib INTERFACE)
  target_link_libraries(tolvex_httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
endif()

find_package(utf8proc CONFIG QUIET)
if(utf8proc_FOUND)
  add_library(tolvex_utf8proc INTERFACE)
  target_link_libraries(tolvex_utf8proc INTERFACE utf8proc)
else()
  pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
  add_library(tolvex_utf8proc INTERFACE)
  target_link_libraries(tolvex_utf8proc INTERFACE PkgConfig::UTF8PROC)
endif()

# Adds a GoogleTest executable NAME from SOURCES linked with LIBS, registered with ctest.
function(tolvex_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE TOLVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             TOLVEX_BUILD_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # A cross-built test lists its cases when ctest runs it (under the emulator, Wine), not at
  # build time.
  set(mode POST_BUILD)
  if(CMAKE_CROSSCOMPILING)
    set(mode PRE_TEST)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE ${mode} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "TOLVEX_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
