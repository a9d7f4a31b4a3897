# Operator control: the control socket and its client, the command interpreter, control
# messages, command arguments and parameter updates.
add_library(quovix_control STATIC
  ${CMAKE_CURRENT_LIST_DIR}/control_args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_params.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_plane.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_socket.cpp
)
target_include_directories(quovix_control PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(quovix_control PUBLIC quovix_params quovix_foundation PRIVATE quovix_warnings)
