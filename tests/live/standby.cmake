# Instance lock and standby: the holder is a Python process; the log's writer thread and
# the signal and kill threads make the program threaded.
quovix_add_test(quovix_standby_tests THREADS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/account_locks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/instance_lock_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/warm_standby_test.cpp
  LIBS quovix_standby quovix_test_net_support)
target_compile_definitions(quovix_standby_tests PRIVATE
  QUOVIX_FAKE_HOLDER="${CMAKE_CURRENT_LIST_DIR}/fake_holder.py")

# The gateway client against the fake gateway on a test thread.
quovix_add_test(quovix_gateway_client_tests THREADS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gateway_client_test.cpp
  LIBS quovix_standby)

# Restored positions: the log's writer thread.
quovix_add_test(quovix_restored_positions_tests THREADS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/restored_positions_test.cpp
  LIBS quovix_standby)

# Control callbacks and the control ring's poster (two producer threads).
quovix_add_test(quovix_control_callbacks_tests THREADS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_callbacks_test.cpp
  LIBS quovix_standby)
