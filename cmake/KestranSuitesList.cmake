# Run by CTest (cmake -P) before the tests of one GoogleTest program: lists the program's
# tests and writes a CTest file that adds one test per suite, which runs the suite's tests in
# one process. Inputs (-D): EXE, WORKDIR, OUT, LABELS, TIMEOUT, SKIP (GoogleTest patterns
# left out, joined by ':'; may be empty), ISOLATED (suites whose tests each need a process
# of their own, joined by ':'; may be empty), LOCKS (SUITE=LOCK pairs, joined by ':': the
# suite's tests carry RESOURCE_LOCK LOCK; may be empty), COSTS (SUITE=SECONDS pairs, joined by
# ':': the suite's tests carry COST SECONDS; may be empty).
cmake_policy(VERSION 3.20)
set(negative "")
if(SKIP)
  set(negative "-${SKIP}")
endif()
set(list_args --gtest_list_tests)
if(negative)
  list(APPEND list_args "--gtest_filter=${negative}")
endif()
execute_process(COMMAND "${EXE}" ${list_args}
                WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE listed TIMEOUT 60)
if(NOT listed EQUAL 0)
  # Left as one failing test, so that CTest shows why the program could not list its tests.
  file(WRITE "${OUT}" "add_test([=[${EXE}.list]=] [=[${EXE}]=] --gtest_list_tests)\n"
                      "set_tests_properties([=[${EXE}.list]=] PROPERTIES LABELS [=[${LABELS}]=])\n")
  return()
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  # Parameterised and typed tests carry a comment ("  # GetParam() = ..."): not part of names.
  string(REGEX REPLACE "  #.*$" "" line "${line}")
  if(line MATCHES "^  ([^ ].*)$")
    set(name "${CMAKE_MATCH_1}")
    if(suite AND NOT suite MATCHES "^DISABLED_|/DISABLED_" AND NOT name MATCHES "^DISABLED_")
      math(EXPR count_${suite_id} "${count_${suite_id}} + 1")
      list(APPEND tests_${suite_id} "${name}")
    endif()
  elseif(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    string(MAKE_C_IDENTIFIER "${suite}" suite_id)
    set(count_${suite_id} 0)
    set(tests_${suite_id} "")
    list(APPEND suites "${suite}")
  endif()
endforeach()

string(REPLACE ":" ";" isolated "${ISOLATED}")
set(script "")
string(REPLACE ":" ";" locks "${LOCKS}")
string(REPLACE ":" ";" costs "${COSTS}")
set(lock "")
set(cost "")
macro(add_one name filter)
  set(more_properties "")
  if(lock)
    string(APPEND more_properties " RESOURCE_LOCK [=[${lock}]=]")
  endif()
  if(cost)
    string(APPEND more_properties " COST ${cost}")
  endif()
  string(APPEND script
    "add_test([=[${name}]=] [=[${EXE}]=] [=[--gtest_filter=${filter}]=])\n"
    "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [=[${WORKDIR}]=] "
    "LABELS [=[${LABELS}]=] TIMEOUT ${TIMEOUT}${more_properties})\n")
endmacro()
# The value of SUITE=VALUE pairs for `suite`, or "".
function(value_for suite pairs out)
  set(value "")
  foreach(pair IN LISTS pairs)
    if(pair MATCHES "^([^=]*)=(.*)$" AND CMAKE_MATCH_1 STREQUAL suite)
      set(value "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" suite_id)
  value_for("${suite}" "${locks}" lock)
  value_for("${suite}" "${costs}" cost)
  if(count_${suite_id} EQUAL 0)
    continue()
  endif()
  if(suite IN_LIST isolated)
    foreach(test IN LISTS tests_${suite_id})
      add_one("${suite}.${test}" "${suite}.${test}")
    endforeach()
    continue()
  endif()
  set(filter "${suite}.*")
  if(negative)
    string(APPEND filter ":${negative}")
  endif()
  # The name says how many of the program's tests the suite runs.
  add_one("${suite}.* [${count_${suite_id}}]" "${filter}")
endforeach()
file(WRITE "${OUT}" "${script}")
