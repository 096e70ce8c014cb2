# Shows that the lock annotations of the clang builds cover the registry, its records and their
# logs: the fixture (tests/thread_safety/registry_locks.cc), registry operations written as
# src/speakers writes them, must build; each fault below, the fixture with the fault's macro
# defined, must not, and for that fault's own diagnostic. Run by ctest as the test "thread_safety":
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

# Each fault: its macro, what it does, and the diagnostic that must refuse it.
set(faults
    "FIELD_READ_WITHOUT_LOCK|a record's field read outside set, without the lock|reading variable 'fields_' requires holding mutex 'registry_->speakersMu'"
    "FIELD_WRITE_WITHOUT_LOCK|a fresh record's field written outside set, before it is shared|writing variable 'fields_' requires holding mutex 'sp->registry_->speakersMu' exclusively"
    "CHANGE_WITHOUT_LOCK|set handing the fields to its change without the lock|passing variable 'fields_' by reference requires holding mutex 'registry_->speakersMu'"
    "LOG_WITHOUT_LOCK|a log line appended without the lock|reading variable 'log_' requires holding mutex 'registry_->speakersMu'"
    "MAP_WITHOUT_LOCK|the registry's map read without its lock|reading variable 'speakers' requires holding mutex 'speakersMu'"
    "RECORD_NOT_CHECKED|a record written under the registry's lock, not checked to be the registry's own|writing variable 'fields_' requires holding mutex 'sp->registry_->speakersMu' exclusively"
    "LOG_UNDER_LOCK|a registry operation logging while it holds the lock that logf takes|cannot call function 'logf' while mutex 'it->second->registry_->speakersMu' is held"
    "FIELD_OUTSIDE_REGISTRY|a task reading a record's field directly, not through set or update|'fields_' is a private member of 'tolvex::Speaker'")

execute_process(COMMAND ${CXX} ${flags} ${FIXTURE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The fixture does not build as it stands, with every lock taken:\n${out}")
endif()
message(STATUS "[thread_safety] as it stands: builds")

set(failures "")
foreach(fault ${faults})
  string(REPLACE "|" ";" parts "${fault}")
  list(GET parts 0 macro)
  list(GET parts 1 what)
  list(GET parts 2 want)
  execute_process(COMMAND ${CXX} ${flags} -D${macro} ${FIXTURE}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(FIND "${out}" "${want}" at)
  if(rc EQUAL 0)
    string(APPEND failures "${macro} (${what}) builds: the analysis does not see it\n")
  elseif(at EQUAL -1)
    string(APPEND failures "${macro} (${what}) fails, but not with \"${want}\":\n${out}\n")
  else()
    message(STATUS "[thread_safety] ${macro}: refused: ${want}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
