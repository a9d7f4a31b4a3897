# Venue slots: the set-up table, rings and wakes without threads; the network, engine and
# inline threads, priorities and side-thread calls on real threads.
quovix_add_test(quovix_slots_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/venue_slot_test.cpp
  LIBS quovix_slots)

quovix_add_test(quovix_slots_thread_tests THREADS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/venue_slot_thread_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/venue_stats_test.cpp
  LIBS quovix_slots)
