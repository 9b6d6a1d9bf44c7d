kest_add_gtest(detector_test
  SOURCES detector_config_test.cpp detector_queue_test.cpp detector_evaluation_test.cpp
  LIBS kest_detect_testing)
