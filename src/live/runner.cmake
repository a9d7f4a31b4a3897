# The session runner: start-up, take-over preparation, main loop and shutdown, over every
# live session piece. The venue kinds a session builds from sit in a library of their own
# above the configuration and the linked connectors.
add_library(quovix_session_kinds STATIC ${CMAKE_CURRENT_LIST_DIR}/session_kinds.cpp)
target_include_directories(quovix_session_kinds PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(quovix_session_kinds PUBLIC quovix_binance_venue quovix_binance_usdm_venue
                      quovix_bybit_venue quovix_coinbase_advanced_venue quovix_coinbase_exchange_venue quovix_deribit_venue quovix_gate_venue quovix_gemini_venue quovix_hyperliquid_venue quovix_lighter_venue quovix_nasdaq_venue
                      quovix_okx_venue
                      quovix_venues
                      PRIVATE quovix_warnings)

add_library(quovix_runner STATIC
  ${CMAKE_CURRENT_LIST_DIR}/session_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_start.cpp
)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/session_loop.cpp)
  target_sources(quovix_runner PRIVATE ${CMAKE_CURRENT_LIST_DIR}/session_loop.cpp)
endif()
target_include_directories(quovix_runner PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(quovix_runner
  PUBLIC quovix_slots quovix_standby quovix_session quovix_status quovix_control
         quovix_treasury quovix_fill_audit quovix_placement quovix_store quovix_journal
         quovix_session_kinds
  PRIVATE fmt::fmt quovix_warnings)
