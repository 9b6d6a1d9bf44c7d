# bench_cold: the pipeline through the exported factory with caches cold, as a
# recorder runs it (not a Google Benchmark: whole cases side by side). It
# loads libraries by path, so that one run compares builds.
find_package(Threads REQUIRED)
add_executable(bench_cold bench_cold.cpp)
target_include_directories(bench_cold PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_cold PRIVATE kest_interface ${CMAKE_DL_LIBS} Threads::Threads)
target_compile_definitions(bench_cold PRIVATE
  KEST_LIBRARY_PATH="$<TARGET_FILE:KestMotionDetectDll>")
add_dependencies(bench_cold KestMotionDetectDll)
