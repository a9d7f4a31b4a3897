# Fill audit: the comparison of a venue's executions with the booked fills, and the
# "qv-audit" thread that asks the venues, reads the store and logs and counts findings.
add_library(quovix_fill_audit STATIC
  ${CMAKE_CURRENT_LIST_DIR}/fill_audit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fill_audit_setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fill_auditor.cpp
)
target_include_directories(quovix_fill_audit PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(quovix_fill_audit PUBLIC quovix_venues quovix_store PRIVATE quovix_warnings)
