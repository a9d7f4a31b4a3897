# Start-up placement: CPU list text, the placement report, the interrupt discovery over
# a fake /sys and /proc tree, and the process tuning (one program); moving threads of a
# forked child and the timer slack of one thread (threaded program).
quovix_add_test(quovix_placement_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/placement_text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/placement_report_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/placement_machine_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/irq_affinity_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tuning_test.cpp
  LIBS quovix_placement)

quovix_add_test(quovix_placement_thread_tests THREADS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/placement_thread_test.cpp
  LIBS quovix_placement)

foreach(t quovix_placement_tests quovix_placement_thread_tests)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE
      QUOVIX_PLACEMENT_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/placement")
  endif()
endforeach()
