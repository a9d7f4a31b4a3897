# Start-up placement: CPU list text, the placement and interrupt reports, moving other
# threads off the hot CPUs, and the process tuning (timer slack, memory lock, CPU
# latency hold).
add_library(quovix_placement STATIC
  ${CMAKE_CURRENT_LIST_DIR}/placement_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/placement_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/placement_machine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/placement_startup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/irq_affinity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tuning.cpp
)
target_include_directories(quovix_placement PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(quovix_placement PUBLIC quovix_foundation PRIVATE quovix_warnings)
