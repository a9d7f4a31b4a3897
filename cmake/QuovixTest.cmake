# quovix_add_test(<name> SOURCES <files...> [LIBS <targets...>] [THREADS] [OPTIMIZED]
#                 [PRIVILEGED] [TIMEOUT <seconds>] [SHARDS <n>])
#
# One GoogleTest program. THREADS marks a program whose tests run several threads: its
# tests get the ctest label "threads", and the small plain and ThreadSanitizer builds
# (QUOVIX_TEST_SUBSET=threads) build and run only such programs. PRIVILEGED adds the label
# "privileged": tests that need root, which skip with their reason without it.
#
# With QUOVIX_TEST_SHARDS (what scripts/test.sh uses) ctest runs a program as a few
# shards (GoogleTest's own sharding) instead of one process per test: a sanitized process
# costs 0.2-0.3 s to start and check for leaks, which was most of the test run. SHARDS
# defaults to 2 (more shards cost more process start-ups and leak checks than they gain in
# parallel: measured on the sanitized run, 4 shards took 77 s and 563 s of CPU, 2 shards
# 62 s and 445 s); a shard's TIMEOUT is at least 300 s. A venue's threads program, made of
# what were several programs, keeps their shards between them (so its tests run as many at
# once and each shard as long as before). To run one test then:
# <program> --gtest_filter=Suite.Name.
#
# QUOVIX_TEST_CODE_FLAGS (-O0 in the sanitized builds) apply to test code only. OPTIMIZED
# keeps the libraries' flags for a program whose own code is the heavy part (a reference
# model checked after every step), where -O0 would cost more run time than it saves.
#
# With QUOVIX_PCH the test and benchmark programs read a precompiled header shared by
# every unit of their flags (cmake/QuovixPch.cmake).
set(QUOVIX_TEST_SUBSET "" CACHE STRING
  "Build only the test programs of this label (empty: all; \"threads\": the threaded ones)")
option(QUOVIX_TEST_SHARDS "Run each test program as a few shards, not a process per test" OFF)
set(QUOVIX_TEST_UNITY_BATCH 0 CACHE STRING
  "Compile each test program's files in unity batches of this many (0: one file each)")
set(QUOVIX_TEST_CODE_FLAGS "" CACHE STRING
  "Extra compile options for test and benchmark code only (e.g. -O0 in the sanitized builds)")

set(QUOVIX_TEST_CODE_LIBRARY_SUBJECT_FLAGS "" CACHE STRING
  "Extra compile options for the test code of the venues, store, journal, simulator and session (and the loopback peers), whose subject is compiled in the libraries")

# Test code (not the libraries it tests) may compile with its own flags. The sanitized
# build drops UndefinedBehaviorSanitizer's null, alignment and vptr checks from the test
# code of the subsystems whose code lives in their libraries (every library keeps all its
# checks): those checks were a third of that code's compile time. The core, network and
# codec tests keep them, since much of what they test is header code compiled into the
# test itself.
function(quovix_test_code_is_subject target out)
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(dir MATCHES "^tests/(venues|store|sim|live|python|e2e)(/|$)" OR
     target MATCHES "^quovix_test_(net|nasdaq)_support$")
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

function(quovix_test_code_apply_flags target subject)
  if(QUOVIX_TEST_CODE_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${QUOVIX_TEST_CODE_FLAGS}")
    target_compile_options(${target} PRIVATE ${flags})
  endif()
  if(QUOVIX_TEST_CODE_LIBRARY_SUBJECT_FLAGS AND subject)
    separate_arguments(flags UNIX_COMMAND "${QUOVIX_TEST_CODE_LIBRARY_SUBJECT_FLAGS}")
    target_compile_options(${target} PRIVATE ${flags})
  endif()
endfunction()

function(quovix_test_code_flags target)
  quovix_test_code_is_subject(${target} subject)
  quovix_test_code_apply_flags(${target} ${subject})
endfunction()

# Test code in unity batches of QUOVIX_TEST_UNITY_BATCH files (the test programs and the
# loopback peers' libraries): each file reads the same gtest, network and JSON headers.
function(quovix_test_unity target)
  if(QUOVIX_TEST_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${QUOVIX_TEST_UNITY_BATCH})
  endif()
endfunction()

# TLS clients in the test programs trust the CA each test hands them. Without SSL_CERT_FILE
# each client context would also parse the system bundle (about 140 certificates), which
# was most of a TLS test's CPU time under the sanitizers: a one-shot request builds a
# context per call. The file holds one CA that signs nothing here, so a client not given
# the test's CA still fails its handshake. Tests of the CA lookup set their own variables.
set(QUOVIX_TEST_CA_ENV "SSL_CERT_FILE=${PROJECT_SOURCE_DIR}/tests/fixtures/tls/unrelated_ca.pem")

# Every test program links this object: XDG_STATE_HOME is a directory of its own process
# (tests/support/test_state_home.cpp), so no test writes into the user's state directory.
function(quovix_test_state_home_library)
  if(NOT TARGET quovix_test_state_home)
    add_library(quovix_test_state_home OBJECT
      ${PROJECT_SOURCE_DIR}/tests/support/test_state_home.cpp)
    target_link_libraries(quovix_test_state_home PRIVATE quovix_warnings)
  endif()
endfunction()

function(quovix_add_test name)
  cmake_parse_arguments(T "THREADS;OPTIMIZED;NO_UNITY;PRIVILEGED" "TIMEOUT;SHARDS" "SOURCES;LIBS" ${ARGN})
  if(QUOVIX_TEST_SUBSET STREQUAL "threads" AND NOT T_THREADS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  quovix_test_state_home_library()
  target_link_libraries(${name} PRIVATE ${T_LIBS} quovix_warnings quovix_test_state_home
    GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(NOT T_OPTIMIZED)
    quovix_test_code_flags(${name})
    quovix_code_pch(${name} test)
  endif()
  if(NOT T_NO_UNITY)
    quovix_test_unity(${name})
  endif()
  set(labels unit)
  if(T_THREADS)
    set(labels threads)
    set_property(GLOBAL APPEND PROPERTY QUOVIX_THREAD_TEST_PROGRAMS ${name})
  endif()
  # Tests that need root (network namespaces, BPF): they say why they skip without it.
  if(T_PRIVILEGED)
    list(APPEND labels privileged)
  endif()
  if(NOT QUOVIX_TEST_SHARDS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}" ENVIRONMENT "${QUOVIX_TEST_CA_ENV}")
    return()
  endif()
  if(NOT T_SHARDS)
    set(T_SHARDS 2)
  endif()
  if(T_TIMEOUT LESS 300)
    set(T_TIMEOUT 300)
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(i RANGE ${last})
    set(test ${name})
    if(T_SHARDS GREATER 1)
      set(test ${name}/${i})
    endif()
    add_test(NAME ${test} COMMAND ${name})
    set_tests_properties(${test} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}"
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i};${QUOVIX_TEST_CA_ENV}")
  endforeach()
endfunction()

# quovix_add_python_test(<name> <script> [COST <seconds>] [NEEDS <targets...>]
#                        [ENV <VAR=value...>])
#
# A pytest file run by Debian's /usr/bin/python3. These tests start the programs they
# need as servers, so they carry the "threads" label and their NEEDS are built by every
# variant. COST, its usual run time, lets a parallel ctest on a fresh tree start the long
# ones first rather than leave them for the end.
function(quovix_add_python_test name script)
  cmake_parse_arguments(P "" "COST" "NEEDS;ENV;ARGS" ${ARGN})
  if(NOT EXISTS /usr/bin/python3)
    return()
  endif()
  # quovix_state_home (tests/support/pytest): XDG_STATE_HOME a temporary directory per test.
  add_test(NAME ${name}
           COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider -p quovix_state_home
                   ${script} ${P_ARGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS threads ENVIRONMENT "${P_ENV}"
    ENVIRONMENT_MODIFICATION
      "PYTHONPATH=path_list_prepend:${PROJECT_SOURCE_DIR}/tests/support/pytest")
  if(P_COST)
    set_tests_properties(${name} PROPERTIES COST ${P_COST})
  endif()
  if(P_NEEDS)
    set_property(GLOBAL APPEND PROPERTY QUOVIX_THREAD_TEST_PROGRAMS ${P_NEEDS})
  endif()
endfunction()

# The target the plain and ThreadSanitizer builds ask for: the threaded programs and only
# what they link. Call once, after every test directory.
function(quovix_add_thread_tests_target)
  get_property(programs GLOBAL PROPERTY QUOVIX_THREAD_TEST_PROGRAMS)
  add_custom_target(quovix_thread_tests)
  if(programs)
    add_dependencies(quovix_thread_tests ${programs})
  endif()
endfunction()
