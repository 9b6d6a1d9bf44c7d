kest_add_bench(bench_half_luma SOURCES bench_half_luma.cpp LIBS kest_history)
