kest_add_gtest(common_test SOURCES common_test.cpp LIBS kest_platform_testing)

# The library's own sources include only C and intrinsics headers.
add_test(NAME library_includes
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_includes.sh ${PROJECT_SOURCE_DIR})
