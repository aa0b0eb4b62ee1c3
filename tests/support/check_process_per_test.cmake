# Runs a test program with a filter that selects several tests, as a developer runs a GoogleTest
# program, and checks that each of them ran and passed and that the program says so.
# cmake -DPROGRAM=<exe> -DEMULATOR=<words joined by |> -DNAMES=<Suite.Case|...> -P check_process_per_test.cmake
string(REPLACE "|" ";" emulator "${EMULATOR}")
string(REPLACE "|" ";" names "${NAMES}")
string(REPLACE ";" ":" filter "${names}")
list(LENGTH names count)
# Bounded: on a program whose tests share a process they can wait for each other for ever.
# The output goes to files, not pipes: a background process that Wine starts on the way could
# hold a pipe open long after the program ended.
set(output_file ${CMAKE_CURRENT_BINARY_DIR}/process_per_test.out)
set(error_file ${CMAKE_CURRENT_BINARY_DIR}/process_per_test.err)
execute_process(COMMAND ${emulator} ${PROGRAM} --gtest_filter=${filter}
  TIMEOUT 120 RESULT_VARIABLE status OUTPUT_FILE ${output_file} ERROR_FILE ${error_file})
file(READ ${output_file} out)
file(READ ${error_file} err)
file(REMOVE ${output_file} ${error_file})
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
