# Session building blocks. The state and kill files, the epoch shared by two child
# processes, and the summaries need no thread; the signal handler, watchdogs, log texts
# and the previous-session report (the log's writer thread) are the threaded program.
quovix_add_test(quovix_session_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/session_files_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_paths_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kill_state_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_summary_test.cpp
  LIBS quovix_session)

quovix_add_test(quovix_session_thread_tests THREADS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/session_signals_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_previous_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_log_test.cpp
  LIBS quovix_session)
