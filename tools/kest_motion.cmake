# kest-motion: the command-line host of the shipped library.
find_package(PNG REQUIRED)
find_package(Threads REQUIRED)

set(KEST_MOTION_DIR ${CMAKE_CURRENT_SOURCE_DIR}/kest-motion)

# Everything but main(), so that the tests can use the parts directly.
add_library(kest_motion_core STATIC
  ${KEST_MOTION_DIR}/options.cpp
  ${KEST_MOTION_DIR}/region_map.cpp
  ${KEST_MOTION_DIR}/frame_source.cpp
  ${KEST_MOTION_DIR}/event_log.cpp
  ${KEST_MOTION_DIR}/demo_scene.cpp
  ${KEST_MOTION_DIR}/png_image.cpp
  ${KEST_MOTION_DIR}/snapshot.cpp)
target_compile_features(kest_motion_core PUBLIC cxx_std_17)
target_include_directories(kest_motion_core PUBLIC ${KEST_MOTION_DIR})
# The tool drives the library through the shared library's public interface
# alone. Its pictures (grid, region, which blocks failed) come from the
# internal analysis target, so they show exactly what the library decides.
target_link_libraries(kest_motion_core PUBLIC kest_analysis kest_interface Threads::Threads
  PRIVATE PNG::PNG)

add_executable(kest-motion ${KEST_MOTION_DIR}/main.cpp)
target_link_libraries(kest-motion PRIVATE kest_motion_core KestMotionDetectDll)
