# Fill audit: the comparison (one program), and the auditor thread against a venue on its
# own reactor thread, with the store written by its writer and read back (threaded).
quovix_add_test(quovix_fill_audit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fill_audit_test.cpp
  LIBS quovix_fill_audit)

quovix_add_test(quovix_fill_auditor_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fill_auditor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fill_auditor_store_test.cpp
  LIBS quovix_fill_audit
  THREADS)
