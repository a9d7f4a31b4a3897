# Status file and status texts: the snapshot record, its creation and publication in shared
# memory, and the `status` and `params` replies with their tables.
find_package(fmt REQUIRED)
add_library(quovix_status STATIC
  ${CMAKE_CURRENT_LIST_DIR}/status_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/status_views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/status_text.cpp
)
target_include_directories(quovix_status PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(quovix_status PUBLIC quovix_control quovix_venues PRIVATE fmt::fmt quovix_warnings)
