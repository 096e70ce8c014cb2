# Checks the floors of src/: which folder may include which, that each library's include arrows
# and its CMake links name the same folders, that the registry's lock is named only inside
# src/speakers, that src/ wakes no thread through std::stop_callback, that every thread of src/
# is a TaskGroup's and every mutex one of base/mutex.h's. Run by ctest as the test "floors":
#   cmake -DROOT=<source tree> -DLINKS=<build tree>/floor_links.cmake -P check_floors.cmake
# LINKS sets LINKS_<folder> to the src/ folders whose tolvex_<folder> library it links.

cmake_minimum_required(VERSION 3.25)

# Each floor and the folders it may include, itself among them. Arrows point down only.
set(FLOORS base platform speakers adb pack discovery install assist app)
set(MAY_base base)
set(MAY_platform base platform)
set(MAY_speakers base speakers)
set(MAY_adb base platform adb)
set(MAY_pack base platform pack)
set(MAY_discovery base platform speakers adb pack discovery)
set(MAY_install base platform speakers adb pack discovery install)
set(MAY_assist base platform speakers adb pack discovery install assist)
set(MAY_app base platform speakers adb pack discovery install assist app)

include(${LINKS})
set(failures "")

foreach(floor ${FLOORS})
  file(GLOB_RECURSE sources ${ROOT}/src/${floor}/*.h ${ROOT}/src/${floor}/*.cc
       ${ROOT}/src/${floor}/*.h.in)
  if(NOT sources)
    continue()
  endif()
  set(arrows "")
  foreach(source ${sources})
    file(RELATIVE_PATH name ${ROOT} ${source})
    file(STRINGS ${source} includes REGEX "^#include \"[a-z-]+/")
    foreach(line ${includes})
      string(REGEX MATCH "^#include \"([a-z-]+)/" _ "${line}")
      set(to ${CMAKE_MATCH_1})
      if(NOT to IN_LIST MAY_${floor})
        string(APPEND failures "${name}: ${floor}/ may not include ${to}/ (${line})\n")
      elseif(NOT to STREQUAL floor)
        list(APPEND arrows ${to})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES arrows)
  list(SORT arrows)
  set(links ${LINKS_${floor}})
  list(SORT links)
  if(NOT "${arrows}" STREQUAL "${links}")
    string(APPEND failures
           "src/${floor}: includes from [${arrows}] but links the libraries of [${links}]\n")
  endif()
endforeach()

foreach(tree src tests tools bench)
  file(GLOB_RECURSE sources ${ROOT}/${tree}/*.h ${ROOT}/${tree}/*.cc)
  foreach(source ${sources})
    file(RELATIVE_PATH name ${ROOT} ${source})
    # The thread-safety check's fixture is a registry operation of its own (tests/CMakeLists.txt).
    if(name MATCHES "^src/speakers/" OR name STREQUAL "tests/thread_safety/registry_locks.cc")
      continue()
    endif()
    file(STRINGS ${source} hits REGEX "speakersMu")
    if(hits)
      string(APPEND failures "${name}: names speakersMu outside src/speakers\n")
    endif()
  endforeach()
endforeach()

# The program wakes no thread through std::stop_callback, nor through the waits of
# std::condition_variable_any that take a stop token (which register one): in MinGW-w64's
# libstdc++ the removal of a callback that the stopping thread is running can wait forever
# (base/stop.h). Waiting code looks at its token instead. Comment lines are not code.
file(GLOB_RECURSE sources ${ROOT}/src/*.h ${ROOT}/src/*.cc)
foreach(source ${sources})
  file(RELATIVE_PATH name ${ROOT} ${source})
  file(STRINGS ${source} hits REGEX "^[ \t]*([^/ \t].*)?std::(stop_callback|condition_variable_any)")
  if(hits)
    string(APPEND failures "${name}: uses std::stop_callback or std::condition_variable_any\n")
  endif()
endforeach()

# Every thread of the program is a task of a TaskGroup (base/task_group.h), whose owner can stop
# it and wait until it has wholly ended: no other file of src/ starts a thread, and none is
# detached.
foreach(source ${sources})
  file(RELATIVE_PATH name ${ROOT} ${source})
  if(name STREQUAL "src/base/task_group.h")
    continue()
  endif()
  file(STRINGS ${source} hits REGEX "^[ \t]*([^/ \t].*)?(std::j?thread|[.>]detach\\()")
  if(hits)
    string(APPEND failures "${name}: starts or detaches a thread outside TaskGroup\n")
  endif()
endforeach()

# Every mutex of src/ is one of base/mutex.h's, whose annotations clang checks (GUARDED_BY,
# REQUIRES, EXCLUDES): none of the standard library's is used directly elsewhere.
foreach(source ${sources})
  file(RELATIVE_PATH name ${ROOT} ${source})
  if(name STREQUAL "src/base/mutex.h")
    continue()
  endif()
  file(STRINGS ${source} hits REGEX
       "^[ \t]*([^/ \t].*)?std::((recursive_|shared_|timed_)?mutex|condition_variable([^_]|$)|lock_guard|unique_lock|scoped_lock)")
  if(hits)
    string(APPEND failures "${name}: uses a mutex of the standard library, not base/mutex.h\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "The floors do not hold:\n${failures}")
endif()
message(STATUS "The floors hold.")
