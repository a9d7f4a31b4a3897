# Treasury: the pool ledger file, the planner and its limiter, the per-pool step, and the
# "qv-treasury" thread with the venue transfer port and its journal records.
add_library(quovix_treasury STATIC
  ${PROJECT_SOURCE_DIR}/src/core/treasury_ledger.cpp
  ${PROJECT_SOURCE_DIR}/src/core/treasury_planner.cpp
  ${PROJECT_SOURCE_DIR}/src/core/treasury_poll.cpp
  ${CMAKE_CURRENT_LIST_DIR}/treasury_thread.cpp
)
target_include_directories(quovix_treasury PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(quovix_treasury PUBLIC quovix_session quovix_venues quovix_foundation PRIVATE quovix_warnings)
