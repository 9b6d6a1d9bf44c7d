# kest_region: a region's settings in kest-motion's --region form, its block
# grid and sensitivity map, the library's records of it (the region and its
# detection options) and its report of failing blocks; shared by every host.
# The grid, the entries and the ranges are the public header's, never
# repeated here.
set(KEST_REGION_DIR ${CMAKE_CURRENT_SOURCE_DIR}/region)
add_library(kest_region STATIC
  ${KEST_REGION_DIR}/region_options.cpp
  ${KEST_REGION_DIR}/region_map.cpp
  ${KEST_REGION_DIR}/region_fit.cpp
  ${KEST_REGION_DIR}/region_report.cpp
  ${KEST_REGION_DIR}/text_lines.cpp)
target_compile_features(kest_region PUBLIC cxx_std_17)
target_include_directories(kest_region PUBLIC ${KEST_REGION_DIR})
target_link_libraries(kest_region PUBLIC kest_interface)
set_target_properties(kest_region PROPERTIES POSITION_INDEPENDENT_CODE ON)
