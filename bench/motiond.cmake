# bench_motiond: kest-motiond's own CPU beside the same inputs decoded
# alone (16 cameras of 1080p25 H.264 by default), and how soon a motion
# event reaches an MQTT subscriber after its frame arrived. Not a Google
# Benchmark: whole runs side by side. Only where the service is built.
if(TARGET kest_service AND KEST_BUILD_TOOLS)
  add_executable(bench_motiond bench_motiond.cpp)
  target_include_directories(bench_motiond PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(bench_motiond PRIVATE
    KEST_MOTIOND="$<TARGET_FILE:kest-motiond>"
    KEST_BENCH_MEDIA_DIR="${CMAKE_CURRENT_BINARY_DIR}/media")
  target_link_libraries(bench_motiond PRIVATE kest_media kest_service)
  add_dependencies(bench_motiond kest-motiond)
endif()
