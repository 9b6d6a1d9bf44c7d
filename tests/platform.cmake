# The pool of threads on the platform layer alone; the same cases run under
# Wine in win_platform_test.
kest_add_gtest(thread_pool_test SOURCES thread_pool_test.cpp LIBS kest_platform_testing)
