# Helpers that declare the project's targets the same way everywhere.
#
#   qv_standin(name SOURCES ... [DEPS ...])
#       A stand-in platform library: shared, default visibility (it plays an outside
#       library whose whole interface is public), one instance per process.
#   qv_deliverable(name SHARED|PROGRAM SOURCES ... [DEPS ...] [EXPORT_MACRO M])
#       A deliverable: hidden visibility; the export macro M (default NAME_API, upper
#       case) marks the functions callers know. Programs take PROGRAM.
#   qv_test(name SOURCES ... [DEPS ...])
#       A GoogleTest executable registered with CTest.

function(qv_standin name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET default)
  qv_unity(${name})
endfunction()

function(qv_deliverable name kind)
  cmake_parse_arguments(A "" "EXPORT_MACRO;OUTPUT_NAME" "SOURCES;DEPS;PRIVATE_DEPS;INCLUDES" ${ARGN})
  if(kind STREQUAL "PROGRAM")
    add_executable(${name} ${A_SOURCES})
  else()
    add_library(${name} SHARED ${A_SOURCES})
  endif()
  string(TOUPPER ${name} upper)
  if(NOT A_EXPORT_MACRO)
    set(A_EXPORT_MACRO ${upper}_API)
  endif()
  target_compile_definitions(${name} PRIVATE ${A_EXPORT_MACRO}=QV_EXPORT)
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  target_include_directories(${name} PUBLIC ${A_INCLUDES})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  qv_unity(${name})
  # clang leaves the sanitizer runtime out of shared libraries (the program brings it), so
  # their sanitizer symbols are resolved only at load time there.
  if(NOT kind STREQUAL "PROGRAM" AND NOT ((QV_SANITIZE OR QV_TSAN) AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# SINGLE_THREADED: a program whose tests start no thread and call nothing that does; the
# ThreadSanitizer tree neither builds nor runs it (it could report nothing there), the
# AddressSanitizer tree does. Every other test program runs in both trees.
# SHARDS n: ctest runs the program as n processes, each a share of its tests (GoogleTest's
# sharding), instead of a process per test. Only for many short tests that share no state
# across tests: there a process's start (loading the engine library and registering the
# sanitizers' globals, about a CPU-second) costs far more than the test; a failing share
# prints the names of the tests that failed.
# NO_TESTS: the program may list no test (else that fails the run).
# NOT_IN_RUN: built, and its `<name>_groups.cmake` written, but not run by ctest here: for the
# test run's own tests (tests/testrun), which run such programs in a ctest of their own.
function(qv_test name)
  cmake_parse_arguments(A "SINGLE_THREADED;NO_TESTS;NOT_IN_RUN" "SHARDS" "SOURCES;DEPS;OWN_PROCESS" ${ARGN})
  if(QV_TSAN AND A_SINGLE_THREADED)
    return()
  endif()
  # What every test program carries (the network check, the per-test alarm) is compiled once,
  # outside the programs' unity files.
  if(NOT TARGET qv_test_isolation)
    add_library(qv_test_isolation OBJECT ${CMAKE_SOURCE_DIR}/tests/Isolation.cpp)
    target_link_libraries(qv_test_isolation PRIVATE GTest::gtest)
    target_include_directories(qv_test_isolation PRIVATE ${CMAKE_SOURCE_DIR}/testkit/include)
  endif()
  add_executable(${name} ${A_SOURCES} $<TARGET_OBJECTS:qv_test_isolation>)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # The test kit's header-only helpers (testkit/ChildProcess.h) need no link.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testkit/include)
  # Every test runs in a process of its own, so start-up is paid thousands of times: a
  # position-dependent program has no millions of relative relocations to apply first.
  target_link_options(${name} PRIVATE -no-pie)
  if(QV_TEST_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_TEST_UNITY_BATCH})
  endif()
  if(QV_SANITIZE)
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/LsanDefaults.cpp)
    # Its __cxa_finalize is the one the libraries' own unloads call.
    target_link_options(${name} PRIVATE -Wl,--export-dynamic-symbol=__cxa_finalize)
  endif()
  # Every test runs through the runner (cmake/RunTestGroup.py), Debian's own Python: a
  # version manager's shim in front of it costs seconds a process.
  find_program(QV_TEST_PYTHON NAMES python3 HINTS /usr/bin REQUIRED)
  set(runner ${QV_TEST_PYTHON} -S ${CMAKE_SOURCE_DIR}/cmake/RunTestGroup.py)
  set(may_have_none FALSE)
  if(A_NO_TESTS)
    set(may_have_none TRUE)
  endif()
  # Registered when ctest starts, inside the tests' network namespace, not by the build: no
  # test program runs outside it. A program in shares runs as that many processes; any other
  # is listed then, and the tests of a suite share a process, but for those that need one of
  # their own (OWN_PROCESS, GoogleTest's filter patterns): cmake/TestGroups.cmake.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_groups.cmake)
  if(A_SHARDS AND A_OWN_PROCESS)
    # A share runs whatever GoogleTest deals it: a test meant to have a process of its own
    # would share one unseen.
    message(FATAL_ERROR "${name}: OWN_PROCESS (${A_OWN_PROCESS}) has no effect on a program run in SHARDS")
  endif()
  if(A_SHARDS)
    set(register "qv_register_test_shares([==[${name}]==] [==[$<TARGET_FILE:${name}>]==] ${A_SHARDS}
    ${QV_TEST_GROUP_SIZE} [==[${runner}]==] [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_list.txt]==]
    [==[${CMAKE_CURRENT_BINARY_DIR}]==])")
  else()
    set(register "qv_register_test_groups([==[${name}]==] [==[$<TARGET_FILE:${name}>]==]
    [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_list.txt]==] [==[${A_OWN_PROCESS}]==]
    [==[${CMAKE_CURRENT_BINARY_DIR}]==] ${QV_TEST_GROUP_SIZE} [==[${runner}]==] ${may_have_none})")
  endif()
  file(GENERATE OUTPUT ${include_file} CONTENT
"include(\"${CMAKE_SOURCE_DIR}/cmake/TestGroups.cmake\")
if(EXISTS \"$<TARGET_FILE:${name}>\")
  ${register}
else()
  qv_register_not_built([==[${name}]==] [==[$<TARGET_FILE:${name}>]==] [==[${runner}]==])
endif()
")
  if(NOT A_NOT_IN_RUN)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  endif()
endfunction()

# Subfolders that bring their own CMakeLists.txt, added in name order.
function(qv_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Every program of a ThreadSanitizer tree carries the sanitizer's options and suppressions
# (tests/TsanDefaults.cpp): not only the test programs but the programs they start (the
# host, the updater, the launcher, test peers), whose reports count as much as their own.
function(qv_tsan_defaults_everywhere dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/TsanDefaults.cpp)
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    qv_tsan_defaults_everywhere(${child})
  endforeach()
endfunction()
