# Every slot of every kernel set against its C twin, and the registries' rules.
kest_add_gtest(kernels_check_test SOURCES kernels_check_test.cpp LIBS kest_detect_testing)
# The sets the build was configured with (cmake/KestKernels.cmake), which the
# registries must hold after the C set.
string(REPLACE ";" "," kest_configured_sets "${KEST_KERNEL_SETS}")
target_compile_definitions(kernels_check_test PRIVATE
  "KEST_CONFIGURED_SETS=\"${kest_configured_sets}\"")
