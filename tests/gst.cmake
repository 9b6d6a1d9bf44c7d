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
  set_tests_properties(gst_element_test PROPERTIES TIMEOUT 600 ENVIRONMENT
    "GST_PLUGIN_PATH=$<TARGET_FILE_DIR:gstkestmotion>;GST_PLUGIN_SYSTEM_PATH_1_0=;GST_REGISTRY_FORK=no;GST_REGISTRY_1_0=${CMAKE_CURRENT_BINARY_DIR}/gst_element_test.registry;CK_FORK=no;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gst_lsan.supp;TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gst_tsan.supp")
endif()
