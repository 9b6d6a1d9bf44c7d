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
  ${KEST_MOTION_DIR}/snapshot.cpp
  ${KEST_MOTION_DIR}/block_answers.cpp)
target_compile_features(kest_motion_core PUBLIC cxx_std_17)
target_include_directories(kest_motion_core PUBLIC ${KEST_MOTION_DIR})
# The snapshots need the block match's per-block answer, which only the
# internal library has; the detector itself is reached through the shared
# library alone.
target_link_libraries(kest_motion_core PRIVATE kest_detect PNG::PNG PUBLIC Threads::Threads)

add_executable(kest-motion ${KEST_MOTION_DIR}/main.cpp)
target_include_directories(kest-motion PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(kest-motion PRIVATE kest_motion_core KestMotionDetectDll)
