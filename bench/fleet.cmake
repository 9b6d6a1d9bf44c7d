# bench_fleet: a recorder of many 1080p cameras in one process, fed in real
# time, both threading modes side by side (not a Google Benchmark: whole
# cases of 10-20 s). A short smoke run of two cameras is part of the tests.
find_package(Threads REQUIRED)
add_executable(bench_fleet bench_fleet.cpp)
target_include_directories(bench_fleet PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_fleet PRIVATE KestMotionDetectDll Threads::Threads)
if(KEST_BUILD_TESTS)
  add_test(NAME bench_fleet_smoke
    COMMAND bench_fleet --cameras 2 --seconds 1 --warm-seconds 0.3 --feeders 2)
  set_tests_properties(bench_fleet_smoke PROPERTIES TIMEOUT 120)
endif()
