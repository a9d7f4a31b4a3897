# quovix_add_test(<name> SOURCES <files...> [LIBS <targets...>] [THREADS]
#                 [TIMEOUT <seconds>])
#
# One GoogleTest program. THREADS marks a program whose tests run several threads: its
# tests get the ctest label "threads", and the small plain and ThreadSanitizer builds
# (QUOVIX_TEST_SUBSET=threads) build and run only such programs.
#
# No precompiled headers: measured on the full sanitized test build, a shared
# GoogleTest/gmock header cost 28% more compiler time than none (reading the large .gch
# into every translation unit outweighs the parsing it saves).
set(QUOVIX_TEST_SUBSET "" CACHE STRING
  "Build only the test programs of this label (empty: all; \"threads\": the threaded ones)")

function(quovix_add_test name)
  cmake_parse_arguments(T "THREADS" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(QUOVIX_TEST_SUBSET STREQUAL "threads" AND NOT T_THREADS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} quovix_warnings
    GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set(labels unit)
  if(T_THREADS)
    set(labels threads)
    set_property(GLOBAL APPEND PROPERTY QUOVIX_THREAD_TEST_PROGRAMS ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${labels})
endfunction()

# quovix_add_python_test(<name> <script> [NEEDS <targets...>] [ENV <VAR=value...>])
#
# A pytest file run by Debian's /usr/bin/python3. These tests start the programs they
# need as servers, so they carry the "threads" label and their NEEDS are built by every
# variant.
function(quovix_add_python_test name script)
  cmake_parse_arguments(P "" "" "NEEDS;ENV" ${ARGN})
  if(NOT EXISTS /usr/bin/python3)
    return()
  endif()
  add_test(NAME ${name}
           COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${script})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS threads ENVIRONMENT "${P_ENV}")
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
