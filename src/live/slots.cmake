# Venue slots and their network threads, the engine and inline threads, and the side
# threads' venue callbacks.
add_library(quovix_slots STATIC
  ${CMAKE_CURRENT_LIST_DIR}/venue_slot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/side_threads.cpp
)
target_include_directories(quovix_slots PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(quovix_slots PUBLIC quovix_venues PRIVATE quovix_warnings)
