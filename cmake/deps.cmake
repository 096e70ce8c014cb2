# cpp-httplib is compiled into our own code from its full single header, with the settings below,
# in every target that includes it (the same settings everywhere, or the classes would differ
# between files). Windows builds take the header from their library prefix (httplib::httplib);
# native builds from Debian's cpp-httplib source package through scripts/httplib-header.sh, which
# keeps it in a cache outside the checkout. Debian's binary package (a split header and a shared
# library with fixed settings) is not used.
if(WIN32)
  find_package(httplib CONFIG REQUIRED)
  add_library(tolvex_httplib INTERFACE)
  target_link_libraries(tolvex_httplib INTERFACE httplib::httplib)
else()
  if(NOT TOLVEX_HTTPLIB_INCLUDE_DIR OR NOT EXISTS "${TOLVEX_HTTPLIB_INCLUDE_DIR}/httplib.h")
    execute_process(
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/httplib-header.sh
      OUTPUT_VARIABLE httplib_dir
      OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE httplib_rc)
    if(NOT httplib_rc EQUAL 0 OR NOT EXISTS "${httplib_dir}/httplib.h")
      message(FATAL_ERROR "scripts/httplib-header.sh could not provide cpp-httplib's header")
    endif()
    set(TOLVEX_HTTPLIB_INCLUDE_DIR "${httplib_dir}" CACHE PATH
        "Folder of cpp-httplib's full single header" FORCE)
  endif()
  add_library(tolvex_httplib INTERFACE)
  # BEFORE: ahead of /usr/include, where Debian's split header may be installed.
  target_include_directories(tolvex_httplib SYSTEM BEFORE INTERFACE ${TOLVEX_HTTPLIB_INCLUDE_DIR})
  # TLS for the test release server; the program itself speaks plain HTTP on loopback. poll()
  # rather than select(), which cannot wait on a socket numbered above FD_SETSIZE.
  target_compile_definitions(tolvex_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_USE_POLL)
  target_link_libraries(tolvex_httplib INTERFACE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endif()
# A listen backlog that takes the page's bursts of connections (the library's default is 5).
target_compile_definitions(tolvex_httplib INTERFACE CPPHTTPLIB_LISTEN_BACKLOG=SOMAXCONN)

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
  # build time, and its cases run on the Wine server that the fixture wine_server keeps
  # (tests/CMakeLists.txt).
  set(mode POST_BUILD)
  set(fixture "")
  if(CMAKE_CROSSCOMPILING)
    set(mode PRE_TEST)
    set(fixture FIXTURES_REQUIRED wine_server)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE ${mode} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "TOLVEX_BUILD_DIR=${CMAKE_BINARY_DIR}"
               ${fixture})
endfunction()
