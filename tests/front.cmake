kest_add_gtest(interface_test SOURCES interface_test.cpp record_layout_c.c LIBS KestMotionDetectDll)
kest_add_gtest(region_options_test SOURCES region_options_test.cpp LIBS KestMotionDetectDll)
# Its two scene tables run as tests of their own, side by side: each takes
# minutes under an emulator.
set_tests_properties(region_options_test PROPERTIES ENVIRONMENT
  "GTEST_FILTER=-RegionOptions.OutdoorScenarioTable")
add_test(NAME region_options_outdoor_test COMMAND region_options_test
  --gtest_filter=RegionOptions.OutdoorScenarioTable)
set_tests_properties(region_options_outdoor_test PROPERTIES TIMEOUT 600)

# Exactly one symbol of ours is exported: CreateVideoProcessor, unmangled, at
# the symbol version of the linker's version script.
add_test(NAME single_export
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.sh $<TARGET_FILE:KestMotionDetectDll>
    ${PROJECT_SOURCE_DIR}/packaging/linux/KestMotionDetectDll.map)

kest_add_gtest(manager_test SOURCES manager_test.cpp LIBS kest_front_testing)

# Nothing test-only ships; the same check must find the test build's hooks.
add_test(NAME product_code_only
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_product_symbols.sh $<TARGET_FILE:KestMotionDetectDll>)
add_test(NAME product_code_only_check_refuses
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_product_symbols.sh $<TARGET_FILE:kest_front_testing>
    $<TARGET_FILE:kest_history_testing>)
set_tests_properties(product_code_only_check_refuses PROPERTIES WILL_FAIL TRUE)
# With the binutils of the library's target, which a cross build's are.
set_tests_properties(single_export product_code_only product_code_only_check_refuses PROPERTIES
  ENVIRONMENT "NM=${CMAKE_NM};READELF=${CMAKE_READELF}")
# The shipped library is built for the architecture the build targets.
if(KEST_ARM64)
  set_property(TEST single_export APPEND PROPERTY ENVIRONMENT "MACHINE=AArch64")
elseif(KEST_X86)
  set_property(TEST single_export APPEND PROPERTY ENVIRONMENT
    "MACHINE=Advanced Micro Devices X86-64")
endif()

# The header's C view, from C++, on a real processor.
kest_add_gtest(c_view_test SOURCES c_view_test.cpp LIBS KestMotionDetectDll)
target_include_directories(c_view_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/packages/consumer)
