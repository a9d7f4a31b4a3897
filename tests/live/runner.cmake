# The session runner: whole sessions run as this program re-run, with a scripted venue
# kind and engine runner (threads: the session's own).
quovix_add_test(quovix_session_loop_tests THREADS TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_loop_test.cpp
  LIBS quovix_runner quovix_test_net_support)

# Start-up: the failure table and what the runner factory receives in process; restarts on
# one journal directory as whole sessions of this program re-run.
quovix_add_test(quovix_session_start_tests THREADS TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_start_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session_gateway_test.cpp
  LIBS quovix_runner)
target_compile_definitions(quovix_session_loop_tests PRIVATE
  QUOVIX_FAKE_HOLDER="${CMAKE_CURRENT_LIST_DIR}/fake_holder.py")
