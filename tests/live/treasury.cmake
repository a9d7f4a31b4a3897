# Treasury: ledger file, planner, the per-pool step, journal records and balance rows (one
# program), and the thread over a scripted venue (threaded).
quovix_add_test(quovix_treasury_tests
  SOURCES
    ${PROJECT_SOURCE_DIR}/tests/core/treasury_ledger_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/core/treasury_planner_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/treasury_poll_test.cpp
  LIBS quovix_treasury)

quovix_add_test(quovix_treasury_thread_tests THREADS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/treasury_thread_test.cpp
  LIBS quovix_treasury)

# The treasury as the session wires it: whole sessions of this program re-run over a
# scripted pool venue and engine runner.
quovix_add_test(quovix_treasury_session_tests THREADS TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/treasury_session_test.cpp
  LIBS quovix_runner)
