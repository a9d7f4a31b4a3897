# Session building blocks: the state files (epoch, strategy state, atomic write), the kill
# state file, the signal handler and watchdogs, the previous-session report and replay
# windows, and the end-of-session summaries.
add_library(quovix_session STATIC
  ${CMAKE_CURRENT_LIST_DIR}/session_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kill_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_signals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_previous.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_summary.cpp
)
target_include_directories(quovix_session PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(quovix_session PUBLIC quovix_store quovix_foundation PRIVATE quovix_warnings)
