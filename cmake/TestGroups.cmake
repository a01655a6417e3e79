# Read by ctest when it starts (a directory's TEST_INCLUDE_FILES), inside the tests' network
# namespace: lists a test program's tests and registers them as ctest tests.
#
#   qv_register_test_groups(<name> <program> <list file> <own-process patterns> <folder>
#                           <group size> <runner> <may have no tests>)
#
# A test program's start (loading the engine, the sanitizers' globals, the leak check at its
# exit) costs about a CPU-second, far more than most of its tests, so the tests of a program
# run a few dozen to a process, in the order the program lists them (whole suites together
# where they fit): `<name>.<Suite>`, named after the group's first suite (`<name>.<Suite>.2`
# where that suite began an earlier group). The tests that need a process of their own (patterns given to qv_test as
# OWN_PROCESS, GoogleTest's filter syntax) keep one each, named `<name>.<Suite>.<Test>` as
# every test was before.
#
# Every test runs through `<runner>` (cmake/RunTestGroup.py), which fails it unless the process
# exits with 0 after all of its tests ran, each with a result line of its own, and no failed test
# nor sanitizer's report (its own or a program's it started) came; it names the test that was
# running when a process ended early, and runs a group that failed without naming a test again,
# one test a process, unless it was cut for time. A
# program that cannot list its tests fails the run as `<name>.list`; one that lists none, as
# `<name>.empty`, unless it is declared to have none (qv_test's NO_TESTS); an OWN_PROCESS
# pattern that matches none of its tests, as `<name>.OWN_PROCESS` (here, when ctest starts, is
# the first step that sees the tests: the build never runs the programs). A test or a stage
# between tests (set-up, tear-down, the program's end) that hangs is ended by the alarm of
# tests/Isolation.cpp (QV_TEST_TIMEOUT seconds, 300 by default), which names it; a group's own
# limit (qv_group_timeout) follows from that.
#
# QV_TEST_EACH=1 in ctest's environment gives every test of a program not in shares a process of
# its own, named `<Suite>.<Test>` as GoogleTest names it: how a test that depends on another one
# run before it in the same process is found. A program in shares keeps its shares.
#
# The test command's name filter (its ctest's -R and -E, which scripts/test-stages also gives
# here as QV_TEST_REGEX and QV_TEST_EXCLUDE_REGEX) is matched against every name a run prints
# for a test: the name of its group, share or process of its own, `<name>.<Suite>.<Test>` and
# `<Suite>.<Test>`. A test is left out when -E matches any of them; a group or share whose
# name -R matches keeps its process, with the tests that are not left out; any other test that
# -R matches by its own name runs alone, registered under that name. So ctest's own -R and -E
# select exactly what is registered, and a share's tests are listed as a group's are. A test
# that only fails, in place of a program's tests that could not be registered (`<name>.list`,
# `.OWN_PROCESS`, `.empty`, `<name>_NOT_BUILT`), is also written to the folder
# QV_TEST_UNREGISTERED, where the test command looks for it whatever the filter.
#
# The test command's --rerun-failed gives instead QV_TEST_RERUN, a file of the names of the
# ctest tests that failed in the stage's last run: only the tests that one of those names picks
# (by any of their names above; a stand-in such as `<name>.list` picks all of its program's
# tests) are registered, each under the first of its names that the file holds, and every name
# found is written to QV_TEST_RERUN_FOUND.

# Functions keep the policies in force where they are defined; ctest reads this with none set.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

# GoogleTest's patterns: '*' any text, '?' one character.
function(qv_test_pattern_regex pattern out)
  string(REGEX REPLACE "([][.+^$(){}|\\\\])" "\\\\\\1" regex "${pattern}")
  string(REPLACE "*" ".*" regex "${regex}")
  string(REPLACE "?" "." regex "${regex}")
  set(${out} "^${regex}$" PARENT_SCOPE)
endfunction()

function(qv_test_matches name patterns out)
  set(${out} FALSE PARENT_SCOPE)
  foreach(pattern IN LISTS patterns)
    qv_test_pattern_regex("${pattern}" regex)
    if(name MATCHES "${regex}")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# The per-test alarm's time, as the test programs will read it.
function(qv_test_timeout out)
  set(seconds 300)
  if("$ENV{QV_TEST_TIMEOUT}" MATCHES "^[0-9]+$" AND NOT "$ENV{QV_TEST_TIMEOUT}" EQUAL 0)
    set(seconds "$ENV{QV_TEST_TIMEOUT}")
  endif()
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

# A group's limit: one stage that hangs until the alarm ends it, and 30 s for each of its tests
# and for the program's start and end (a test takes a second or two; the slowest wait out
# bounds of some seconds). The runner ends the process at `limit`, naming what ran. A group that
# failed without naming a test (and was not cut for time) runs its tests again one a process,
# until twice `limit` from the group's start; ctest's own limit is a minute beyond that, so
# that the runner, not ctest (which would name nothing), ends whatever runs too long.
function(qv_group_timeout count limit ctest_limit)
  qv_test_timeout(alarm)
  math(EXPR seconds "${alarm} + 30 * (${count} + 2)")
  set(${limit} ${seconds} PARENT_SCOPE)
  math(EXPR seconds "2 * ${seconds} + 60")
  set(${ctest_limit} ${seconds} PARENT_SCOPE)
endfunction()

# One ctest test that runs `tests` (a list) of `program` in one process, through the runner.
function(qv_add_test_process test_name program runner folder tests)
  list(LENGTH tests count)
  qv_group_timeout(${count} limit ctest_limit)
  string(REPLACE ";" ":" filter "${tests}")
  add_test("${test_name}" ${runner} --timeout ${limit} --tests "${filter}" -- "${program}")
  # The larger groups start first (a clean tree has no times of earlier runs to go by), so a
  # run does not end waiting on one long group. The runner's 77: every test skipped.
  set_tests_properties("${test_name}" PROPERTIES ENVIRONMENT "QV_TEST=1"
    WORKING_DIRECTORY "${folder}" TIMEOUT ${ctest_limit} COST ${count} SKIP_RETURN_CODE 77)
endfunction()

# A ctest test that only fails, saying why, in place of tests that could not be registered. It
# is also left in QV_TEST_UNREGISTERED: a name filter would leave it out unseen.
function(qv_add_failing_test test_name runner text)
  if(NOT "$ENV{QV_TEST_UNREGISTERED}" STREQUAL "")
    file(WRITE "$ENV{QV_TEST_UNREGISTERED}/${test_name}" "${text}\n")
  endif()
  if(NOT "$ENV{QV_TEST_RERUN}" STREQUAL "")
    qv_rerun_saved("${test_name}" saved)
    if(saved)
      qv_rerun_found("${test_name}")
    endif()
  endif()
  string(REPLACE ";" "," text "${text}")
  add_test("${test_name}" ${runner} --fail "${text}")
endfunction()

# A program that was not built (its tree has its test folder but not the program).
function(qv_register_not_built name program runner)
  qv_rerun_whole_program("${name}")
  qv_add_failing_test("${name}_NOT_BUILT" "${runner}"
    "${name}: ${program} was not built, so none of its tests ran")
endfunction()

# Whether the run picks tests by name: the filter's -R or -E, or the names of the tests to run
# again (QV_TEST_RERUN).
function(qv_filter_given out)
  if("$ENV{QV_TEST_REGEX}" STREQUAL "" AND "$ENV{QV_TEST_EXCLUDE_REGEX}" STREQUAL ""
     AND "$ENV{QV_TEST_RERUN}" STREQUAL "")
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# --rerun-failed (scripts/test-stages): QV_TEST_RERUN is a file of the ctest names of the tests
# that failed in the stage's last run, one a line, and only the tests that one of them names
# are registered; each name found is written to QV_TEST_RERUN_FOUND, so that the stage can say
# which no longer names a test. Read once, into a global property for each name: a lookup
# costs the same however many failed.
function(qv_rerun_saved name out)
  get_property(loaded GLOBAL PROPERTY QV_RERUN_LOADED)
  if(NOT loaded STREQUAL "$ENV{QV_TEST_RERUN}")
    file(STRINGS "$ENV{QV_TEST_RERUN}" saved_names)
    foreach(saved IN LISTS saved_names)
      set_property(GLOBAL PROPERTY "QV_RERUN ${saved}" TRUE)
    endforeach()
    set_property(GLOBAL PROPERTY QV_RERUN_LOADED "$ENV{QV_TEST_RERUN}")
  endif()
  get_property(saved GLOBAL PROPERTY "QV_RERUN ${name}" SET)
  set(${out} ${saved} PARENT_SCOPE)
endfunction()

function(qv_rerun_found names)
  if(NOT names STREQUAL "")
    list(JOIN names "\n" text)
    file(APPEND "$ENV{QV_TEST_RERUN_FOUND}" "${text}\n")
  endif()
endfunction()

# A test that failed in place of a program's tests (`<name>.list`, `.empty`, `.OWN_PROCESS`,
# `<name>_NOT_BUILT`) stood for all of them: run again, it runs the program's tests (or that
# test again, where it still fails). Sets `qv_rerun_program` in the caller's scope.
function(qv_rerun_whole_program name)
  set(whole FALSE)
  set(found "")
  if(NOT "$ENV{QV_TEST_RERUN}" STREQUAL "")
    foreach(stand_in "${name}.list" "${name}.empty" "${name}.OWN_PROCESS" "${name}_NOT_BUILT")
      qv_rerun_saved("${stand_in}" saved)
      if(saved)
        set(whole TRUE)
        list(APPEND found "${stand_in}")
      endif()
    endforeach()
  endif()
  qv_rerun_found("${found}")
  set(qv_rerun_program ${whole} PARENT_SCOPE)
endfunction()

# The first of a test's names that the filter's -R matches (the first name, without -R); empty
# where -E matches any of them, or -R none. Under --rerun-failed: the first of them that names
# a test to run again.
function(qv_picked_name names out)
  set(${out} "" PARENT_SCOPE)
  if(NOT "$ENV{QV_TEST_RERUN}" STREQUAL "")
    set(found "")
    foreach(name IN LISTS names)
      qv_rerun_saved("${name}" saved)
      if(saved)
        list(APPEND found "${name}")
      endif()
    endforeach()
    if(found)
      list(GET found 0 first)
      set(${out} "${first}" PARENT_SCOPE)
      qv_rerun_found("${found}")
    endif()
    return()
  endif()
  set(exclude "$ENV{QV_TEST_EXCLUDE_REGEX}")
  if(NOT exclude STREQUAL "")
    foreach(name IN LISTS names)
      if(name MATCHES "${exclude}")
        return()
      endif()
    endforeach()
  endif()
  set(include "$ENV{QV_TEST_REGEX}")
  foreach(name IN LISTS names)
    if(include STREQUAL "" OR name MATCHES "${include}")
      set(${out} "${name}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# One process named `unit` for `tests` of the program `name` (a group, a share's tests, a test
# alone), as a run without a filter registers it; under the filter, with the tests that it
# picks by the unit's name, and each test that it picks only by its own name alone.
function(qv_add_unit name unit program runner folder tests)
  qv_filter_given(filtered)
  if(NOT filtered)
    qv_add_test_process("${unit}" "${program}" "${runner}" "${folder}" "${tests}")
    return()
  endif()
  set(kept "")
  foreach(full IN LISTS tests)
    if(qv_rerun_program)
      # Every unit of the program, under a name that begins with the program's, as the run's
      # expression picks them (QV_TEST_EACH names a test alone without it).
      string(FIND "${unit}" "${name}." at)
      if(at EQUAL 0)
        set(picked "${unit}")
      else()
        set(picked "${name}.${full}")
      endif()
    else()
      qv_picked_name("${unit};${name}.${full};${full}" picked)
    endif()
    if(picked STREQUAL unit)
      list(APPEND kept "${full}")
    elseif(NOT picked STREQUAL "")
      qv_add_test_process("${picked}" "${program}" "${runner}" "${folder}" "${full}")
    endif()
  endforeach()
  if(kept)
    qv_add_test_process("${unit}" "${program}" "${runner}" "${folder}" "${kept}")
  endif()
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
  qv_add_unit("${name}" "${test_name}" "${program}" "${runner}" "${folder}" "${batch}")
  set(batch "")
  set(batch_size 0)
endmacro()

# A program's list of tests, kept in `list_file` and made again only when the program is newer
# than it. GoogleTest's variables (a filter, a file of flags that may hold one, Bazel's filter)
# would shorten it, and the list outlives the run that made it: the runner lists without any
# of them (RunTestGroup.py --list). The list's first line says so; a list without it (made
# before) is made again. Sets `out` to the listing, or registers `<name>.list` and sets it to
# "NONE".
set(QV_LISTING_MARK "# every test, listed without any of GoogleTest's variables")

function(qv_list_tests name program list_file runner out)
  set(listing "")
  if(EXISTS "${list_file}" AND NOT "${program}" IS_NEWER_THAN "${list_file}")
    file(READ "${list_file}" listing)
    string(FIND "${listing}" "${QV_LISTING_MARK}\n" mark)
    if(NOT mark EQUAL 0)
      set(listing "")
    endif()
  endif()
  if(listing STREQUAL "")
    execute_process(COMMAND ${runner} --list -- "${program}"
                    OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors
                    TIMEOUT 60)
    if(NOT result EQUAL 0)
      # None of its tests can be registered, so none would run: the run fails, every time,
      # even where a second listing would succeed. No list is kept; the next run lists again.
      string(LENGTH "${errors}" length)
      if(length GREATER 4000)
        math(EXPR from "${length} - 4000")
        string(SUBSTRING "${errors}" ${from} -1 errors)
      endif()
      set(text "${name}: its tests could not be listed when ctest started (${program} "
               "--gtest_list_tests: ${result}), so none of them ran. Its output:\n${errors}")
      string(JOIN "" text ${text})
      qv_add_failing_test("${name}.list" "${runner}" "${text}")
      message(WARNING "${text}")
      set(${out} "NONE" PARENT_SCOPE)
      return()
    endif()
    file(WRITE "${list_file}" "${QV_LISTING_MARK}\n${listing}")
  endif()
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

# From `listing`: `suites` (in order), `tests_<suite>` (its enabled tests, `Suite.Test`, in
# order), `listed` (every test, disabled ones too) and `enabled` (their count), in the caller's
# scope. GoogleTest runs no test whose suite's or own name begins with DISABLED_ (or a part after
# a '/' does) unless asked to.
macro(qv_parse_listing)
  # Comments (the values of parameterised tests) go first: their brackets and semicolons would
  # break the list of lines.
  string(REGEX REPLACE " *#[^\n]*" "" listing_text "${listing}")
  string(REPLACE "\n" ";" lines "${listing_text}")
  set(suite "")
  set(suites "")
  set(listed "")
  set(enabled 0)
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      continue()
    endif()
    if(line MATCHES "^  (.*)$")
      set(test "${CMAKE_MATCH_1}")
      list(APPEND listed "${suite}.${test}")
      if(test MATCHES "(^|/)DISABLED_" OR suite MATCHES "(^|/)DISABLED_")
        continue()
      endif()
      list(APPEND "tests_${suite}" "${suite}.${test}")
      math(EXPR enabled "${enabled} + 1")
    elseif(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
    endif()
  endforeach()
endmacro()

# A program run as `shards` processes, each a share of its tests (GoogleTest's sharding):
# `<name>.share<n>of<shards>`. A share's tests are not known before it runs: its limit is that
# of a full group. Under a name filter the program is listed, and each share's tests (the
# enabled tests in the program's order, the k-th to share k mod `shards`, as GoogleTest deals
# them) are picked as a group's are, and run as a group named after the share.
function(qv_register_test_shares name program shards group_size runner list_file folder)
  qv_rerun_whole_program("${name}")
  qv_filter_given(filtered)
  if(filtered)
    qv_list_tests("${name}" "${program}" "${list_file}" "${runner}" listing)
    if(listing STREQUAL "NONE")
      return()
    endif()
    qv_parse_listing()
    if(enabled EQUAL 0)
      qv_add_failing_test("${name}.empty" "${runner}"
        "${name}: ${program} lists no test to run, so its shares would run none")
      return()
    endif()
    set(index 0)
    foreach(suite IN LISTS suites)
      foreach(full IN LISTS "tests_${suite}")
        math(EXPR share "${index} % ${shards}")
        list(APPEND "share_${share}" "${full}")
        math(EXPR index "${index} + 1")
      endforeach()
    endforeach()
  endif()
  qv_group_timeout(${group_size} limit ctest_limit)
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    set(test_name "${name}.share${number}of${shards}")
    if(filtered)
      if(DEFINED "share_${index}")
        qv_add_unit("${name}" "${test_name}" "${program}" "${runner}" "${folder}" "${share_${index}}")
      endif()
      continue()
    endif()
    add_test("${test_name}" ${runner} --timeout ${limit} --share ${number}/${shards} -- "${program}")
    set_tests_properties("${test_name}" PROPERTIES ENVIRONMENT "QV_TEST=1" TIMEOUT ${ctest_limit})
  endforeach()
endfunction()

function(qv_register_test_groups name program list_file own folder group_size runner may_have_none)
  qv_rerun_whole_program("${name}")
  qv_list_tests("${name}" "${program}" "${list_file}" "${runner}" listing)
  if(listing STREQUAL "NONE")
    return()
  endif()
  qv_parse_listing()

  # A pattern that matches no test (the test was renamed or moved) would put the test it was
  # meant for back into a shared process unseen: each fails the run, named, beside the tests.
  set(unmatched "")
  foreach(pattern IN LISTS own)
    qv_test_pattern_regex("${pattern}" regex)
    set(matched "${listed}")
    list(FILTER matched INCLUDE REGEX "${regex}")
    if(NOT matched)
      list(APPEND unmatched "\"${pattern}\"")
    endif()
  endforeach()
  if(unmatched)
    list(LENGTH unmatched count)
    list(JOIN unmatched ", " unmatched)
    if(count EQUAL 1)
      set(text "${name}: its OWN_PROCESS pattern ${unmatched} matches none of the tests that ")
    else()
      set(text "${name}: its OWN_PROCESS patterns ${unmatched} match none of the tests that ")
    endif()
    list(APPEND text "${program} lists, so a test meant to have a process of its own (renamed?) "
                     "would share one")
    string(JOIN "" text ${text})
    qv_add_failing_test("${name}.OWN_PROCESS" "${runner}" "${text}")
    message(WARNING "${text}")
  endif()

  if(enabled EQUAL 0 AND NOT may_have_none)
    qv_add_failing_test("${name}.empty" "${runner}"
      "${name}: ${program} lists no test to run (qv_test's NO_TESTS declares a program that has none)")
    return()
  endif()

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
        qv_add_unit("${name}" "${test_name}" "${program}" "${runner}" "${folder}" "${full}")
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
