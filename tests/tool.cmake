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

# Real footage and a live stream on 127.0.0.1: registered everywhere; exit
# code 77 (ffmpeg or the clips missing) is a skip.
if(KEST_BUILD_TOOLS)
  foreach(test tool_real_clip_test tool_live_test tool_size_change_test)
    add_executable(${test} ${test}.cpp)
    target_include_directories(${test} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(${test} PRIVATE ${KEST_TOOL_TEST_DEFS})
    target_link_libraries(${test} PRIVATE GTest::gtest PNG::PNG)
    add_dependencies(${test} kest-motion)
    add_test(NAME ${test} COMMAND ${test})
    set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  endforeach()
endif()

if(KEST_BUILD_TOOLS)
  kest_add_gtest(tool_parts_test SOURCES tool_parts_test.cpp LIBS kest_motion_core
    KestMotionDetectDll PNG::PNG)
  target_compile_definitions(tool_parts_test PRIVATE ${KEST_TOOL_TEST_DEFS})
  kest_add_gtest(tool_feed_test SOURCES tool_feed_test.cpp LIBS kest_feed kest_history_testing)
endif()

# One door: the tool loads the shipped library and carries none of its code,
# and no host source includes an internal layer's header. The check refuses a
# program that links an internal layer.
if(KEST_BUILD_TOOLS)
  add_test(NAME tool_one_door COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_one_door.sh
    ${PROJECT_SOURCE_DIR} $<TARGET_FILE:KestMotionDetectDll> $<TARGET_FILE:kest-motion>)
  add_test(NAME tool_one_door_check_refuses COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_one_door.sh
    ${PROJECT_SOURCE_DIR} $<TARGET_FILE:KestMotionDetectDll> $<TARGET_FILE:history_ring_test>)
  set_tests_properties(tool_one_door_check_refuses PROPERTIES WILL_FAIL TRUE)
endif()

# Under the sanitizers: fontconfig's process-lifetime caches and the
# threads inside libavcodec are not ours (tool_lsan.supp, tool_tsan.supp).
if(KEST_BUILD_TOOLS)
  foreach(test tool_cli_test tool_events_test tool_real_clip_test tool_live_test tool_parts_test
      tool_feed_test tool_size_change_test)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tool_lsan.supp"
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tool_tsan.supp")
  endforeach()
endif()

# The commands README.md and docs/tool.md show print what they show.
if(KEST_BUILD_TOOLS)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME tool_docs_check COMMAND ${Python3_EXECUTABLE}
      ${CMAKE_CURRENT_SOURCE_DIR}/tool_docs_check.py ${PROJECT_SOURCE_DIR} $<TARGET_FILE:kest-motion>)
    set_tests_properties(tool_docs_check PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tool_lsan.supp;TSAN_OPTIONS=halt_on_error=1:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tool_tsan.supp")
  endif()
endif()
