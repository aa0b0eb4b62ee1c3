# Runs a test program with a filter that selects several tests, as a developer runs a GoogleTest
# program, and checks that each of them ran and passed and that the program says so.
# cmake -DPROGRAM=<exe> -DEMULATOR=<words joined by |> -DNAMES=<Suite.Case|...> -P check_process_per_test.cmake
string(REPLACE "|" ";" emulator "${EMULATOR}")
string(REPLACE "|" ";" names "${NAMES}")
string(REPLACE ";" ":" filter "${names}")
list(LENGTH names count)
# Bounded: on a program whose tests share a process they can wait for each other for ever.
execute_process(COMMAND ${emulator} ${PROGRAM} --gtest_filter=${filter}
  TIMEOUT 120 RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
set(problems "")
if(NOT status STREQUAL "0")
  string(APPEND problems "exit status ${status}\n")
endif()
foreach(name IN LISTS names)
  string(FIND "${out}" "[       OK ] ${name} (" at)
  if(at EQUAL -1)
    string(APPEND problems "${name} did not pass\n")
  endif()
endforeach()
string(FIND "${out}" "${count} tests in processes of their own: ${count} passed, 0 failed" at)
if(at EQUAL -1)
  string(APPEND problems "no summary of ${count} tests in processes of their own\n")
endif()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
