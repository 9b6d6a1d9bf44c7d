# The motion service's parts (service/): its configuration, its queues and
# sinks against a real Mosquitto broker, a local HTTP server and real
# programs, and its clips from a real camera clip. Only where the service is
# built; not in the scalar suite, which checks the library's kernels.
if(TARGET kest_service AND NOT KEST_SCALAR_ONLY)
  kest_add_gtest(service_config_test SOURCES service_config_test.cpp LIBS kest_service)
  kest_add_gtest(service_queue_test SOURCES service_queue_test.cpp LIBS kest_service)
  kest_add_gtest(service_command_test SOURCES service_command_test.cpp LIBS kest_service)

  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  kest_add_gtest(service_webhook_test SOURCES service_webhook_test.cpp LIBS kest_service)
  target_compile_definitions(service_webhook_test PRIVATE
    KEST_PYTHON="${Python3_EXECUTABLE}"
    KEST_WEBHOOK_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/service_webhook_server.py")

  # The MQTT client that a test kills, for the broker's last will.
  add_executable(service_mqtt_client service_mqtt_client.cpp)
  target_link_libraries(service_mqtt_client PRIVATE kest_service)
  kest_add_gtest(service_mqtt_test SOURCES service_mqtt_test.cpp LIBS kest_service)
  target_compile_definitions(service_mqtt_test PRIVATE
    KEST_MQTT_CLIENT="$<TARGET_FILE:service_mqtt_client>")
  add_dependencies(service_mqtt_test service_mqtt_client)

  kest_add_gtest(service_clip_test SOURCES service_clip_test.cpp LIBS kest_service)
  kest_add_gtest(service_retention_test SOURCES service_retention_test.cpp LIBS kest_service)
  # The clip tests make their H.264 input once per build.
  foreach(test service_clip_test service_retention_test)
    target_compile_definitions(${test} PRIVATE KEST_TEST_WORK_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  endforeach()

  foreach(test service_config_test service_queue_test service_command_test service_webhook_test
      service_mqtt_test service_clip_test service_retention_test)
    set_tests_properties(${test} PROPERTIES TIMEOUT 300)
  endforeach()
endif()
