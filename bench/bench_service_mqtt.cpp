// How long a motion event takes from the service's Post to an MQTT client
// subscribed to its topic, through a real Mosquitto broker on 127.0.0.1
// started for the run (QoS 1, the default): one event an iteration, each
// timed by hand, so that the time reported is the latency, with its median
// and 90th percentile as counters. Event/Idle posts into an idle sink;
// Event/Busy posts while another 200 events a second go out beside it.
// Skipped without mosquitto.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "mqtt_sink.h"
#include "service_support.h"

namespace {

using namespace kest_service;
using Clock = std::chrono::steady_clock;

kest_service::Event Start(uint64_t frame, const char* region)
{
    kest_service::Event e;
    e.kind = EventKind::kStart;
    e.camera = "porch";
    e.region = region;
    e.regionId = 1;
    e.frame = frame;
    return e;
}

void Latency(benchmark::State& state, bool busy)
{
    if (!service_test::HaveProgram("mosquitto")) {
        state.SkipWithError("mosquitto is not installed");
        return;
    }
    service_test::TempDir dir;
    service_test::Broker broker(dir.path);
    if (!broker.Start()) {
        state.SkipWithError("the broker did not start");
        return;
    }
    service_test::Subscriber watcher(broker.port, "kestmotion/porch/door/event");
    watcher.WaitSubscribed(10);
    Log log(stderr, LogLevel::kError);
    MqttConfig config;
    config.enabled = true;
    config.port = uint16_t(broker.port);
    config.username = service_test::Broker::kUser;
    config.password = Secret(service_test::Broker::kPassword);
    config.queue = 4096;
    MqttSink sink(config, {{"porch", {{"door"}, {"path"}}}}, log);
    sink.Start();
    service_test::WaitUntil([&] { return sink.Connections() > 0; }, 10);

    std::atomic<bool> running{true};
    std::thread load([&] {
        for (uint64_t frame = 0; busy && running; ++frame) {
            sink.Post(Start(frame, "path"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<double> ms;
    uint64_t frame = 0;
    for (auto _ : state) {
        size_t seen = watcher.On("kestmotion/porch/door/event").size();
        auto posted = Clock::now();
        sink.Post(Start(frame++, "door"));
        // Waits in steps; the time is the one the subscriber took it at.
        service_test::WaitUntil(
            [&] { return watcher.On("kestmotion/porch/door/event").size() > seen; }, 10);
        std::vector<service_test::Subscriber::Message> got =
            watcher.On("kestmotion/porch/door/event");
        if (got.size() <= seen) {
            state.SkipWithError("an event did not arrive within 10 s");
            break;
        }
        double seconds = std::chrono::duration<double>(got[seen].received - posted).count();
        state.SetIterationTime(seconds);
        ms.push_back(seconds * 1000);
    }
    running = false;
    load.join();
    sink.Stop(std::chrono::seconds(2));
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
        state.counters["max_ms"] = ms.back();
    }
}

BENCHMARK_CAPTURE(Latency, Idle, false)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Latency, Busy, true)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);

} // namespace
