// An MQTT sink in a process of its own, for the test that kills it: connects
// to the broker on 127.0.0.1 at the port given, sends a camera's availability
// and a motion start, prints "delivered" once the broker has both, and then
// waits to be killed. The password comes from KEST_TEST_MQTT_PASSWORD.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mqtt_sink.h"

int main(int argc, char** argv)
{
    using namespace kest_service;
    const char* password = std::getenv("KEST_TEST_MQTT_PASSWORD");
    if (argc != 3 || !password) {
        std::fprintf(stderr, "usage: KEST_TEST_MQTT_PASSWORD=... %s PORT USER\n", argv[0]);
        return 2;
    }
    MqttConfig config;
    config.enabled = true;
    config.port = uint16_t(std::atoi(argv[1]));
    config.username = argv[2];
    config.password = Secret(password);
    config.clientId = "kest-killed";
    config.reconnectMinSeconds = 0.05;
    Log log(stderr, LogLevel::kDebug);
    MqttSink sink(config, {{"porch", {{"door"}}}}, log);
    sink.Start();
    Event up;
    up.kind = EventKind::kCameraUp;
    up.camera = "porch";
    sink.Post(up);
    Event start;
    start.kind = EventKind::kStart;
    start.camera = "porch";
    start.region = "door";
    start.regionId = 1;
    sink.Post(start);
    for (int i = 0; i < 6000 && sink.Counters().delivered < 2; ++i)
        ::usleep(10000);
    std::printf(sink.Counters().delivered >= 2 ? "delivered\n" : "not delivered\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
