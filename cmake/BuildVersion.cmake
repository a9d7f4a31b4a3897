# The release version and the build description, fixed at configure time in one generated
# header (quovix/core/build_version.hpp) that the store, the journal, build_info and the
# simulator read. The compiler comes from its own macros in that header; the build type and
# link-time optimisation, which no macro tells, from here.
set(QUOVIX_RELEASE_VERSION "0.6.0")
if(CMAKE_INTERPROCEDURAL_OPTIMIZATION)
  set(QUOVIX_BUILD_LTO " | LTO")
else()
  set(QUOVIX_BUILD_LTO "")
endif()
set(QUOVIX_BUILD_TYPE "${CMAKE_BUILD_TYPE}")
if(QUOVIX_BUILD_TYPE STREQUAL "")
  set(QUOVIX_BUILD_TYPE "none")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_version.hpp.in
               ${PROJECT_BINARY_DIR}/include/quovix/core/build_version.hpp @ONLY)
target_include_directories(quovix_foundation PUBLIC ${PROJECT_BINARY_DIR}/include)
