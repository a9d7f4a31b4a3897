# Status file and texts: the tables and replies (one program); the file's creation, the
# publication and its concurrent readers, a thread and a forked process (threaded).
quovix_add_test(quovix_status_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/status_views_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/status_text_test.cpp
  LIBS quovix_status)

quovix_add_test(quovix_status_file_tests THREADS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_file_test.cpp
  LIBS quovix_status)
