# Shows that the thread-safety analysis of the clang builds is on and covers the registry: a
# registry operation that reads its map without speakersMu must not build, and the same operation
# with the lock must. Run by ctest as the test "thread_safety":
#   cmake -DCXX=<clang++> -DFIXTURE=<file> -DINCLUDES=<dir;dir> -P check_thread_safety.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT CXX OR NOT EXISTS "${CXX}")
  message(FATAL_ERROR "No clang++ to check the lock annotations with (${CXX}): scripts/deps.sh "
                      "installs clang-19")
endif()
set(flags -std=c++23 -fsyntax-only -Wthread-safety -Werror)
foreach(dir ${INCLUDES})
  list(APPEND flags -I${dir})
endforeach()

execute_process(COMMAND ${CXX} ${flags} -DTOLVEX_FIXTURE_LOCKED ${FIXTURE}
                RESULT_VARIABLE locked OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "The fixture does not build even with the lock taken:\n${out}")
endif()

execute_process(COMMAND ${CXX} ${flags} ${FIXTURE}
                RESULT_VARIABLE unlocked OUTPUT_VARIABLE out ERROR_VARIABLE out)
set(want "reading variable 'speakers' requires holding mutex 'speakersMu'")
if(unlocked EQUAL 0)
  message(FATAL_ERROR "A read of the registry's map without its lock builds: the analysis is off")
endif()
string(FIND "${out}" "${want}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "The unlocked fixture fails, but not for the read without the lock:\n${out}")
endif()
message(STATUS "The analysis refuses the read without the lock:\n${out}")
