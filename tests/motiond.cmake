# kest-motiond end to end: files and live streams on 127.0.0.1 (ffmpeg), a
# real Mosquitto broker, a webhook receiver and a command; several cameras
# (one dead, one restarted), a reload on SIGHUP. Only where the service is
# built; the real-footage ones are skipped without ffmpeg or the clip.
if(TARGET kest_service AND KEST_BUILD_TOOLS AND NOT KEST_SCALAR_ONLY)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  kest_add_gtest(motiond_setup_test SOURCES motiond_setup_test.cpp LIBS kest_motiond_core
    KestMotionDetectDll)
  add_dependencies(motiond_setup_test kest-motion)
  target_compile_definitions(motiond_setup_test PRIVATE
    KEST_MOTION_TOOL="$<TARGET_FILE:kest-motion>"
    KEST_TEST_WORK_DIR="${CMAKE_CURRENT_BINARY_DIR}" KEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(KEST_MOTIOND_TESTS motiond_files_test motiond_live_test motiond_cameras_test
    motiond_reload_test)
  foreach(test ${KEST_MOTIOND_TESTS})
    kest_add_gtest(${test} SOURCES ${test}.cpp LIBS kest_service)
    target_compile_definitions(${test} PRIVATE
      KEST_MOTIOND="$<TARGET_FILE:kest-motiond>"
      KEST_TEST_WORK_DIR="${CMAKE_CURRENT_BINARY_DIR}"
      KEST_PYTHON="${Python3_EXECUTABLE}"
      KEST_WEBHOOK_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/service_webhook_server.py")
    add_dependencies(${test} kest-motiond)
  endforeach()
  # The page over HTTP (cpp-httplib's client).
  pkg_check_modules(KEST_MOTIOND_TEST_HTTP REQUIRED IMPORTED_TARGET cpp-httplib)
  kest_add_gtest(motiond_web_test SOURCES motiond_web_test.cpp LIBS kest_service
    PkgConfig::KEST_MOTIOND_TEST_HTTP)
  target_compile_definitions(motiond_web_test PRIVATE
    KEST_MOTIOND="$<TARGET_FILE:kest-motiond>"
    KEST_TEST_WORK_DIR="${CMAKE_CURRENT_BINARY_DIR}"
    KEST_PYTHON="${Python3_EXECUTABLE}"
    KEST_WEBHOOK_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/service_webhook_server.py")
  add_dependencies(motiond_web_test kest-motiond)
  list(APPEND KEST_MOTIOND_TESTS motiond_web_test)

  # Under the sanitizers: FFmpeg's threads are not ours (tool_tsan.supp),
  # and the service's children inherit these.
  foreach(test motiond_setup_test ${KEST_MOTIOND_TESTS})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tool_lsan.supp"
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tool_tsan.supp")
  endforeach()

  # One door: the service loads the shipped library and carries none of its code.
  add_test(NAME motiond_one_door COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_one_door.sh
    ${PROJECT_SOURCE_DIR} $<TARGET_FILE:KestMotionDetectDll> $<TARGET_FILE:kest-motiond>)
endif()
