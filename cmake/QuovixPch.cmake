# Precompiled headers for the test builds (QUOVIX_PCH; scripts/test.sh turns it on).
# Every unit reads simdjson and the standard headers, test units GoogleTest and gmock as
# well, benchmark units Google Benchmark. One header per set of compile flags, built once
# by a small host target with those flags, serves every unit of the set. Measured side by
# side on the same units: a library unit compiles a sixth faster with it under the
# sanitizers and a third faster without, a test unit an eighth. (A header per program
# cost more than it saved: each program compiled its own .gch.) GCC uses a .gch only where the unit's flags and macros match
# the host's; CMake adds -Winvalid-pch, so under -Werror a unit that cannot use it fails
# to build rather than silently parsing everything again.
option(QUOVIX_PCH "Compile with precompiled headers shared per set of flags (test builds)" OFF)

# kind: lib (the static libraries), test (gtest, gmock), testlib (the loopback peers'
# libraries: test code with gtest, compiled -fPIC), bench (Google Benchmark), fuzz (the fuzz
# build's own libraries and harnesses).
# subject: whether the test code flags for a library's subject apply (see QuovixTest.cmake).
function(quovix_pch_host host kind subject)
  if(TARGET ${host})
    return()
  endif()
  # Libraries compile with -fPIC, programs with -fPIE: a host of each kind.
  set(source ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pch_host.cpp)
  if(kind STREQUAL "lib" OR kind STREQUAL "testlib")
    add_library(${host} STATIC EXCLUDE_FROM_ALL ${source})
  else()
    add_executable(${host} EXCLUDE_FROM_ALL ${source})
  endif()
  set_target_properties(${host} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${host} PRIVATE quovix_warnings simdjson::simdjson)
  set(headers <simdjson.h> <algorithm> <array> <atomic> <chrono> <cstdint>
    <cstring> <deque> <functional> <map> <memory> <mutex> <optional> <set> <string>
    <string_view> <thread> <unordered_map> <utility> <vector>)
  if(kind STREQUAL "test" OR kind STREQUAL "testlib")
    target_link_libraries(${host} PRIVATE GTest::gtest GTest::gmock)
    list(PREPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  elseif(kind STREQUAL "bench")
    target_link_libraries(${host} PRIVATE benchmark::benchmark)
    list(PREPEND headers <benchmark/benchmark.h>)
  endif()
  if(kind MATCHES "^(test|testlib|bench)$")
    quovix_test_code_apply_flags(${host} ${subject})
  endif()
  if(kind STREQUAL "bench" AND QUOVIX_SANITIZE)
    target_compile_options(${host} PRIVATE -fno-sanitize=all)
  endif()
  target_precompile_headers(${host} PRIVATE ${headers})
endfunction()

# Gives target the header of its kind and flags. For test and benchmark code, call after
# its flags are set.
function(quovix_code_pch target kind)
  if(NOT QUOVIX_PCH)
    return()
  endif()
  set(subject OFF)
  set(host quovix_pch_host_${kind})
  if(kind MATCHES "^(test|testlib|bench)$")
    quovix_test_code_is_subject(${target} subject)
    if(subject AND QUOVIX_TEST_CODE_LIBRARY_SUBJECT_FLAGS AND kind MATCHES "^test")
      set(host ${host}_subject)
    endif()
  endif()
  quovix_pch_host(${host} ${kind} ${subject})
  # simdjson's macros are part of the header's state: every user defines them alike.
  target_link_libraries(${target} PRIVATE simdjson::simdjson)
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

# Every static library defined in dir and below it.
function(quovix_library_pch dir)
  if(NOT QUOVIX_PCH)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" AND NOT t MATCHES "^quovix_pch_host")
      quovix_code_pch(${t} lib)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    quovix_library_pch(${d})
  endforeach()
endfunction()
