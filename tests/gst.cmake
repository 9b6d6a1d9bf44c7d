# The kestmotion element: GstCheck unit tests through its harness, and
# pipelines through gst-launch-1.0 (a real clip against kest-motion, a live
# stream on 127.0.0.1). Only where the GStreamer element is built.
if(KEST_BUILD_TOOLS)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(KEST_GST_CHECK QUIET IMPORTED_TARGET gstreamer-check-1.0
      gstreamer-video-1.0 gstreamer-base-1.0)
  endif()
endif()

if(KEST_BUILD_TOOLS AND KEST_GST_CHECK_FOUND)
  add_executable(gst_element_test gst_element_test.cpp)
  target_link_libraries(gst_element_test PRIVATE PkgConfig::KEST_GST_CHECK)
  add_dependencies(gst_element_test gstkestmotion)
  add_test(NAME gst_element_test COMMAND gst_element_test)
  # Only the element's own plugin, scanned in this process (so that the
  # sanitizers see it), in a registry of this build's own; no forking per
  # test, so that a failure shows its stack.
  set(gst_element_test_env
    "GST_PLUGIN_PATH=$<TARGET_FILE_DIR:gstkestmotion>;GST_PLUGIN_SYSTEM_PATH_1_0=;GST_REGISTRY_FORK=no;GST_REGISTRY_1_0=${CMAKE_CURRENT_BINARY_DIR}/gst_element_test.registry;CK_FORK=no")
  # GLib's slice allocator hands memory between threads under locks of its
  # own that ThreadSanitizer cannot see (a message made on one worker thread
  # in memory an ended worker took first): under it, blocks come straight
  # from malloc.
  # The element posts its messages from the library's workers and the test
  # takes them from the bus; GStreamer hands them over under GLib's futex
  # locks, which the sanitizer cannot see, so it took the test's free of a
  # message for a race with its allocation on the worker. The accesses of
  # GStreamer's and GLib's own code are left out (their locks still count);
  # the element's, which are instrumented, are checked as before.
  if(CMAKE_CXX_FLAGS MATCHES "sanitize=thread")
    list(APPEND gst_element_test_env "G_SLICE=always-malloc"
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1")
  endif()
  set_tests_properties(gst_element_test PROPERTIES TIMEOUT 600 ENVIRONMENT
    "${gst_element_test_env}")
endif()

# One door for the element too: the plugin loads the shipped library and
# carries none of its code.
if(KEST_BUILD_TOOLS AND KEST_GST_CHECK_FOUND)
  add_test(NAME gst_one_door COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_one_door.sh
    ${PROJECT_SOURCE_DIR} $<TARGET_FILE:KestMotionDetectDll> $<TARGET_FILE:gstkestmotion>)
endif()

# Pipelines through gst-launch-1.0, which loads the plugin into a program of
# its own: only for builds without sanitizers (whose runtime it lacks).
if(KEST_BUILD_TOOLS AND KEST_GST_CHECK_FOUND AND NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME gst_pipeline_clips_test COMMAND ${Python3_EXECUTABLE}
      ${CMAKE_CURRENT_SOURCE_DIR}/gst_pipeline_test.py clips $<TARGET_FILE:kest-motion>
      $<TARGET_FILE_DIR:gstkestmotion> ${PROJECT_SOURCE_DIR})
    add_test(NAME gst_pipeline_live_test COMMAND ${Python3_EXECUTABLE}
      ${CMAKE_CURRENT_SOURCE_DIR}/gst_pipeline_test.py live $<TARGET_FILE_DIR:gstkestmotion>)
    foreach(test gst_pipeline_clips_test gst_pipeline_live_test)
      set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
        ENVIRONMENT "GST_REGISTRY_1_0=${CMAKE_CURRENT_BINARY_DIR}/${test}.registry")
    endforeach()
  endif()
endif()
