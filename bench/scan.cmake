# bench_scan: a 1080p recording scanned as kest-motion scans it (not a Google
# Benchmark: whole passes over a file, side by side).
if(KEST_BUILD_TOOLS)
  add_executable(bench_scan bench_scan.cpp)
  target_link_libraries(bench_scan PRIVATE kest_media kest_region KestMotionDetectDll)
endif()
