# The build information is stamped at every build (not only at configure time), so a
# binary always tells the revision it was built from. The stamp lands in a generated
# header that the shell compiles in.
set(SVT_BUILD_HASH "" CACHE STRING "The source revision to stamp when the tree has no git history (the environment's SVT_BUILD_HASH wins)")
set(SVT_BUILD_INFO_HEADER ${CMAKE_BINARY_DIR}/generated/svt_build_info.hpp)
add_custom_target(svt_build_info
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUT=${SVT_BUILD_INFO_HEADER}
          -DVERSION=${PROJECT_VERSION} -DBUILD_HASH=${SVT_BUILD_HASH} -P ${CMAKE_SOURCE_DIR}/cmake/write_build_info.cmake
  BYPRODUCTS ${SVT_BUILD_INFO_HEADER}
  COMMENT "Stamping build information")
