# bench_options: the detection options' cost against the contract, side by
# side on the same frame pairs and through the exported factory, with tables
# of ratios (its own main).
add_executable(bench_options bench_options.cpp)
target_link_libraries(bench_options PRIVATE KestMotionDetectDll kest_detect benchmark::benchmark)
