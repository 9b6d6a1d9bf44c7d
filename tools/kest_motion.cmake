# kest-motion: the command-line host of the shipped library.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KEST_CAIRO REQUIRED IMPORTED_TARGET cairo cairo-svg)
find_package(CLI11 CONFIG QUIET)
if(NOT TARGET CLI11::CLI11)
  find_path(KEST_CLI11_INCLUDE CLI/CLI.hpp REQUIRED)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  target_include_directories(CLI11::CLI11 INTERFACE ${KEST_CLI11_INCLUDE})
endif()

set(KEST_MOTION_DIR ${CMAKE_CURRENT_SOURCE_DIR}/kest-motion)

# Everything but main(), so that the tests can use the parts directly.
add_library(kest_motion_core STATIC
  ${KEST_MOTION_DIR}/options.cpp
  ${KEST_MOTION_DIR}/frame_source.cpp
  ${KEST_MOTION_DIR}/frame_feed.cpp
  ${KEST_MOTION_DIR}/event_log.cpp
  ${KEST_MOTION_DIR}/demo_scene.cpp
  ${KEST_MOTION_DIR}/pictures.cpp
  ${KEST_MOTION_DIR}/preview.cpp
  ${KEST_MOTION_DIR}/region_setup.cpp
  ${KEST_MOTION_DIR}/snapshot.cpp
  ${KEST_MOTION_DIR}/web_link.cpp
  ${KEST_MOTION_DIR}/block_tally.cpp
  ${KEST_MOTION_DIR}/calibration.cpp)
target_compile_features(kest_motion_core PUBLIC cxx_std_17)
target_include_directories(kest_motion_core PUBLIC ${KEST_MOTION_DIR})
# The tool drives the library through its public header and the shipped
# library alone: the grid and the half-scale frames of its pictures follow the
# header's rules (the host layer), which blocks failed comes from the
# library's own report, and its lossless intake keeps a fast scan exact.
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(kest_motion_core PUBLIC kest_region kest_feed kest_media kest_web
  kest_interface Threads::Threads
  PRIVATE PkgConfig::KEST_CAIRO CLI11::CLI11 nlohmann_json::nlohmann_json)

add_executable(kest-motion ${KEST_MOTION_DIR}/main.cpp)
target_link_libraries(kest-motion PRIVATE kest_motion_core KestMotionDetectDll)
