# Instance lock, cold and warm standby, takeover; attaching to a gateway process.
add_library(quovix_standby STATIC
  ${CMAKE_CURRENT_LIST_DIR}/instance_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/account_locks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gateway_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/restored_positions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_callbacks.cpp
)
target_include_directories(quovix_standby PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(quovix_standby PUBLIC quovix_session quovix_control quovix_venues quovix_foundation
                      PRIVATE quovix_warnings)

