# Operator control. The interpreter, arguments and messages need no thread; the socket
# and parameter programs read the log (its writer thread) and fork a client; the client
# program runs its servers on threads.
quovix_add_test(quovix_control_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/control_args_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/control_message_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/control_plane_test.cpp
  LIBS quovix_control)
quovix_add_test(quovix_control_socket_tests THREADS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/control_params_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/control_socket_test.cpp
  LIBS quovix_control)
quovix_add_test(quovix_control_client_tests THREADS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_client_test.cpp
  LIBS quovix_control)

# The socket under Python's own client.
add_executable(quovix_control_test_server ${CMAKE_CURRENT_LIST_DIR}/control_test_server.cpp)
target_link_libraries(quovix_control_test_server PRIVATE quovix_control quovix_warnings)
quovix_add_python_test(quovix_control_socket_python ${CMAKE_CURRENT_LIST_DIR}/control_socket_test.py
  NEEDS quovix_control_test_server
  ENV "QUOVIX_CONTROL_TEST_SERVER=$<TARGET_FILE:quovix_control_test_server>")
