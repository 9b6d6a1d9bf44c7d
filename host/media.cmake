# kest_media: video from anything FFmpeg opens, decoded and converted to the
# library's YUY2 frame by frame at each frame's own size, with live sources
# kept going across outages, for the hosts that read files, streams and
# devices (the tool, the scan benchmark, a capture service). A build without
# them (the Python package alone) needs no FFmpeg.
if(NOT KEST_BUILD_TOOLS)
  return()
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(KEST_FFMPEG REQUIRED IMPORTED_TARGET GLOBAL libavformat libavcodec libswscale
  libavdevice libavutil)
set(KEST_MEDIA_DIR ${CMAKE_CURRENT_SOURCE_DIR}/media)
add_library(kest_media STATIC
  ${KEST_MEDIA_DIR}/media_source.cpp
  ${KEST_MEDIA_DIR}/media_input.cpp
  ${KEST_MEDIA_DIR}/frame_converter.cpp)
target_compile_features(kest_media PUBLIC cxx_std_17)
target_include_directories(kest_media PUBLIC ${KEST_MEDIA_DIR})
target_link_libraries(kest_media PUBLIC kest_feed PkgConfig::KEST_FFMPEG)
