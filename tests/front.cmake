kest_add_gtest(interface_test SOURCES interface_test.cpp record_layout_c.c LIBS KestMotionDetectDll)

# Exactly one symbol of ours is exported: CreateVideoProcessor, unmangled.
add_test(NAME single_export
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.sh $<TARGET_FILE:KestMotionDetectDll>)

kest_add_gtest(manager_test SOURCES manager_test.cpp LIBS kest_front)
