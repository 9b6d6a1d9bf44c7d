# kest-motion: the command-line host of the shipped library.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KEST_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale
  libavdevice libavutil)
pkg_check_modules(KEST_CAIRO REQUIRED IMPORTED_TARGET cairo cairo-svg)
find_package(CLI11 CONFIG QUIET)
if(NOT TARGET CLI11::CLI11)
  find_path(KEST_CLI11_INCLUDE CLI/CLI.hpp REQUIRED)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  target_include_directories(CLI11::CLI11 INTERFACE ${KEST_CLI11_INCLUDE})
endif()

set(KEST_MOTION_DIR ${CMAKE_CURRENT_SOURCE_DIR}/kest-motion)

# Everything but main(), so that the tests and the scan benchmark can use the
# parts directly.
add_library(kest_motion_core STATIC
  ${KEST_MOTION_DIR}/options.cpp
  ${KEST_MOTION_DIR}/frame_source.cpp
  ${KEST_MOTION_DIR}/media_source.cpp
  ${KEST_MOTION_DIR}/frame_converter.cpp
  ${KEST_MOTION_DIR}/frame_feed.cpp
  ${KEST_MOTION_DIR}/exact_pacer.cpp
  ${KEST_MOTION_DIR}/event_log.cpp
  ${KEST_MOTION_DIR}/demo_scene.cpp
  ${KEST_MOTION_DIR}/pictures.cpp
  ${KEST_MOTION_DIR}/snapshot.cpp)
target_compile_features(kest_motion_core PUBLIC cxx_std_17)
target_include_directories(kest_motion_core PUBLIC ${KEST_MOTION_DIR})
# The tool drives the library through the shared library's public interface
# alone (and its documented extensions). Its pictures (grid, region, which
# blocks failed) and the history it follows to know when to wait come from the
# internal analysis target, so they show exactly what the library decides.
target_link_libraries(kest_motion_core PUBLIC kest_analysis kest_region kest_feed kest_interface
  Threads::Threads PkgConfig::KEST_FFMPEG
  PRIVATE PkgConfig::KEST_CAIRO CLI11::CLI11)

add_executable(kest-motion ${KEST_MOTION_DIR}/main.cpp)
target_link_libraries(kest-motion PRIVATE kest_motion_core KestMotionDetectDll)
