# The C host of the README (tests/packages/consumer/motion_host.c), compiled
# as C on the public header and the shipped library: the events and block
# reports of its scene, exactly.
add_executable(motion_host ${PROJECT_SOURCE_DIR}/tests/packages/consumer/motion_host.c)
target_link_libraries(motion_host PRIVATE KestMotionDetectDll)
set_target_properties(motion_host PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
add_test(NAME c_motion_host
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_motion_host.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
    $<TARGET_FILE:motion_host>)
set_tests_properties(c_motion_host PROPERTIES TIMEOUT 120)
add_test(NAME readme_c_host
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/readme_c_host_check.py ${PROJECT_SOURCE_DIR})
