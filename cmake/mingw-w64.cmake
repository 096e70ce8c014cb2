# Cross-compiles tolvex.exe for 64-bit Windows with Debian's MinGW-w64 (its POSIX thread model,
# which std::thread needs). The libraries come from scripts/windows-deps.sh: give the folder it
# prints as TOLVEX_WINDOWS_DEPS (a cache variable or the environment variable of that name).
# Everything links statically, so the executables need nothing but Windows' own DLLs. Test
# programs run under Wine (tests/support/wine-run.sh), with a Wine prefix in the build tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOLVEX_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOLVEX_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVEX_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVEX_MINGW_HOST}-windres)

if(NOT TOLVEX_WINDOWS_DEPS AND DEFINED ENV{TOLVEX_WINDOWS_DEPS})
  set(TOLVEX_WINDOWS_DEPS "$ENV{TOLVEX_WINDOWS_DEPS}")
endif()
set(TOLVEX_WINDOWS_DEPS "${TOLVEX_WINDOWS_DEPS}" CACHE PATH "Libraries built by scripts/windows-deps.sh")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVEX_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${TOLVEX_MINGW_HOST} ${TOLVEX_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_USE_STATIC_LIBS TRUE)
# No link time in the PE header: the same sources and libraries give the same bytes
# (scripts/repro-check.sh; the top CMakeLists.txt keeps the build's folders out of the code).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/support/wine-run.sh)
