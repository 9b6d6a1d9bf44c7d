# The motion service's MQTT events: from Post to a subscriber, through a real
# Mosquitto broker on 127.0.0.1. Only where the service is built.
if(TARGET kest_service)
  kest_add_bench(bench_service_mqtt SOURCES bench_service_mqtt.cpp LIBS kest_service)
endif()
