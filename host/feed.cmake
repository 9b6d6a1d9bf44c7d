# kest_feed: decoded frames to the library's YUY2, the half-scale frame the
# library compares, stream times to its ticks and times as text, how frames
# are handed to a processor (live, or a scan that loses nothing), and files
# written whole or not at all, for every host (the tool, the GStreamer
# element, the service, the benchmarks).
set(KEST_FEED_DIR ${CMAKE_CURRENT_SOURCE_DIR}/feed)
add_library(kest_feed STATIC
  ${KEST_FEED_DIR}/luma_to_yuy2.cpp
  ${KEST_FEED_DIR}/half_scale.cpp
  ${KEST_FEED_DIR}/feed_time.cpp
  ${KEST_FEED_DIR}/time_text.cpp
  ${KEST_FEED_DIR}/frame_intake.cpp
  ${KEST_FEED_DIR}/output_file.cpp)
if(KEST_X86)
  target_sources(kest_feed PRIVATE ${KEST_FEED_DIR}/luma_to_yuy2_sse2.cpp)
  target_compile_definitions(kest_feed PRIVATE KEST_FEED_SSE2=1)
endif()
target_compile_features(kest_feed PUBLIC cxx_std_17)
target_include_directories(kest_feed PUBLIC ${KEST_FEED_DIR})
target_link_libraries(kest_feed PUBLIC kest_interface)
set_target_properties(kest_feed PROPERTIES POSITION_INDEPENDENT_CODE ON)
