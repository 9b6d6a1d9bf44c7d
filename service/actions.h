// Every action of the service, and which events each one takes: the MQTT
// connection takes all of them, a webhook or a command those its filter
// names (cameras, regions, kinds of event). Post hands an event to each
// matching sink's queue and returns; nothing here ever waits for delivery.
#ifndef KEST_SERVICE_ACTIONS_H
#define KEST_SERVICE_ACTIONS_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "event.h"
#include "log.h"
#include "mqtt_sink.h"
#include "sink.h"

namespace kest_service {

// Whether an action with this filter takes the event.
bool FilterTakes(const ActionFilter& filter, const Event& event);

// What discovery announces for the configured cameras: each camera's regions
// by name.
std::vector<MqttCamera> DiscoveryCameras(const ServiceConfig& config);

class Actions {
public:
    explicit Actions(Log& log) : log(log) {}
    ~Actions();
    Actions(const Actions&) = delete;
    Actions& operator=(const Actions&) = delete;

    // The sinks the configuration names: MQTT when enabled, then each
    // webhook and command.
    void Configure(const ServiceConfig& config);
    // One more sink; the MQTT one takes every event whatever its filter.
    void Add(std::unique_ptr<Sink> sink, ActionFilter filter);

    void Start();
    // To every sink that takes it; never waits.
    void Post(const Event& event);
    // Each sink delivers what it holds for up to drain (all at once), then
    // stops.
    void Stop(std::chrono::milliseconds drain);

    struct SinkReport {
        std::string kind;
        std::string name;
        SinkCounters counters;
    };
    std::vector<SinkReport> Report() const;
    // Logs one line per sink with its counters.
    void LogReport() const;

private:
    struct Entry {
        std::unique_ptr<Sink> sink;
        ActionFilter filter;
        bool everything;
    };

    Log& log;
    std::vector<Entry> sinks;
};

} // namespace kest_service

#endif
