# Read by ctest when it starts (a directory's TEST_INCLUDE_FILES), inside the tests' network
# namespace: lists a test program's tests and registers them as ctest tests.
#
#   qv_register_test_groups(<name> <program> <list file> <own-process patterns> <folder> <group size>)
#
# A test program's start (loading the engine, the sanitizers' globals, the leak check at its
# exit) costs about a CPU-second, far more than most of its tests, so the tests of a program
# run a few dozen to a process, in the order the program lists them (whole suites together
# where they fit): `<name>.<Suite>`, named after the group's first suite (`<name>.<Suite>.2`
# where that suite began an earlier group). The tests that need a process of their own (patterns given to qv_test as
# OWN_PROCESS, GoogleTest's filter syntax) keep one each, named `<name>.<Suite>.<Test>` as
# every test was before. A failing group prints the failing test's name; a test that hangs is
# ended by the per-test alarm of tests/Isolation.cpp, which names it.
#
# QV_TEST_EACH=1 in ctest's environment gives every test a process of its own, named
# `<Suite>.<Test>` as GoogleTest names it: that is how `scripts/test -R NAME` runs one test,
# and how a test that depends on another one run before it in the same process is found.

# Functions keep the policies in force where they are defined; ctest reads this with none set.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

function(qv_test_matches name patterns out)
  set(${out} FALSE PARENT_SCOPE)
  foreach(pattern IN LISTS patterns)
    # GoogleTest's patterns: '*' any text, '?' one character.
    string(REGEX REPLACE "([][.+^$(){}|\\\\])" "\\\\\\1" regex "${pattern}")
    string(REPLACE "*" ".*" regex "${regex}")
    string(REPLACE "?" "." regex "${regex}")
    if(name MATCHES "^${regex}$")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# One process for the tests in `batch`, named after the suite of its first test (and a number
# when that suite has begun an earlier group too).
macro(qv_add_test_group)
  set(test_name "${name}.${first}")
  set(number 1)
  while("${test_name}" IN_LIST names)
    math(EXPR number "${number} + 1")
    set(test_name "${name}.${first}.${number}")
  endwhile()
  list(APPEND names "${test_name}")
  string(REPLACE ";" ":" filter "${batch}")
  add_test("${test_name}" "${program}" "--gtest_filter=${filter}")
  # A group runs its tests one after the other, each under the per-test alarm: the group's own
  # limit only has to be past the sum of what they may take.
  # The larger groups start first (a clean tree has no times of earlier runs to go by), so a
  # run does not end waiting on one long group.
  set_tests_properties("${test_name}" PROPERTIES ENVIRONMENT "QV_TEST=1"
    WORKING_DIRECTORY "${folder}" TIMEOUT 3600 COST ${batch_size})
  set(batch "")
  set(batch_size 0)
endmacro()

function(qv_register_test_groups name program list_file own folder group_size)
  # The list is made again only when the program is newer than it.
  if(NOT EXISTS "${list_file}" OR "${program}" IS_NEWER_THAN "${list_file}")
    execute_process(COMMAND "${program}" --gtest_list_tests
                    OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors
                    TIMEOUT 60)
    if(NOT result EQUAL 0)
      # The program could not even list its tests: one test that runs it, so the failure shows.
      add_test("${name}.list" "${program}" --gtest_list_tests)
      message(WARNING "${program} --gtest_list_tests failed (${result}): ${errors}")
      return()
    endif()
    file(WRITE "${list_file}" "${listing}")
  else()
    file(READ "${list_file}" listing)
  endif()

  # Comments (the values of parameterised tests) go first: their brackets and semicolons would
  # break the list of lines.
  string(REGEX REPLACE " *#[^\n]*" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suite "")
  set(suites "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      continue()
    endif()
    if(line MATCHES "^  (.*)$")
      set(test "${CMAKE_MATCH_1}")
      if(test MATCHES "^DISABLED_" OR suite MATCHES "(^|/)DISABLED_")
        continue()
      endif()
      list(APPEND "tests_${suite}" "${suite}.${test}")
    elseif(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
    endif()
  endforeach()

  set(each "$ENV{QV_TEST_EACH}")
  set(batch "")
  set(batch_size 0)
  set(names "")
  foreach(suite IN LISTS suites)
    foreach(full IN LISTS "tests_${suite}")
      set(alone FALSE)
      if(each STREQUAL "1")
        set(alone TRUE)
      else()
        qv_test_matches("${full}" "${own}" alone)
      endif()
      if(alone)
        if(each STREQUAL "1")
          set(test_name "${full}")
        else()
          set(test_name "${name}.${full}")
        endif()
        add_test("${test_name}" "${program}" "--gtest_filter=${full}")
        set_tests_properties("${test_name}" PROPERTIES ENVIRONMENT "QV_TEST=1"
          WORKING_DIRECTORY "${folder}" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
        continue()
      endif()
      if(batch_size EQUAL 0)
        string(REPLACE "/" "_" first "${suite}")
      endif()
      list(APPEND batch "${full}")
      math(EXPR batch_size "${batch_size} + 1")
      if(batch_size GREATER_EQUAL group_size)
        qv_add_test_group()
      endif()
    endforeach()
  endforeach()
  if(batch_size GREATER 0)
    qv_add_test_group()
  endif()
endfunction()

cmake_policy(POP)
