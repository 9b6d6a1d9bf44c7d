# kest-motion: options and bad input, end-to-end runs, and a real camera clip.
# The tool is defined after the tests (tools/ comes later); names resolve at generate time.
if(KEST_BUILD_TOOLS)
  set(KEST_TOOL_TEST_DEFS KEST_MOTION_TOOL="$<TARGET_FILE:kest-motion>")

  kest_add_gtest(tool_cli_test SOURCES tool_cli_test.cpp)
  target_compile_definitions(tool_cli_test PRIVATE ${KEST_TOOL_TEST_DEFS})
  add_dependencies(tool_cli_test kest-motion)
endif()

if(KEST_BUILD_TOOLS)
  find_package(PNG REQUIRED)
  kest_add_gtest(tool_events_test SOURCES tool_events_test.cpp LIBS PNG::PNG)
  target_compile_definitions(tool_events_test PRIVATE ${KEST_TOOL_TEST_DEFS})
  add_dependencies(tool_events_test kest-motion)
endif()
