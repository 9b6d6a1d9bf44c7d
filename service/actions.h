// Every action of the service, and which events each one takes: the MQTT
// connection takes all of them, a webhook or a command those its filter
// names (cameras, regions, kinds of event). Post hands an event to each
// matching sink's queue and returns; nothing here ever waits for delivery.
// A reload changes the actions while events are posted: the sinks whose
// settings changed start anew, the others go on.
#ifndef KEST_SERVICE_ACTIONS_H
#define KEST_SERVICE_ACTIONS_H

#include <chrono>
#include <memory>
#include <shared_mutex>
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
// by name (kDefaultRegionName for a camera that names none).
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
    // One more sink; the MQTT one takes every event whatever its filter. A
    // reload leaves it as it is.
    void Add(std::unique_ptr<Sink> sink, ActionFilter filter);

    void Start();
    // To every sink that takes it; never waits (a reload holds it up only
    // while it swaps its list of sinks).
    void Post(const Event& event);

    // A reload: the MQTT connection, each webhook and each command whose
    // settings are new or changed start anew (a new MQTT connection from the
    // cameras' states in `cameras`), those gone stop after delivering what
    // they hold for up to drain, the others go on; an MQTT connection that
    // goes on takes the new cameras. Returns how many sinks started anew and
    // how many stopped.
    struct Changes {
        size_t started = 0;
        size_t stopped = 0;
    };
    Changes Reconfigure(const ServiceConfig& config, std::vector<MqttCamera> cameras,
                        std::chrono::milliseconds drain);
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
    // Where a sink comes from: Add, or the configuration's MQTT, webhooks
    // and commands (by name).
    enum class Origin { kAdded, kMqtt, kWebhook, kCommand };
    struct Entry {
        std::unique_ptr<Sink> sink;
        ActionFilter filter;
        bool everything;
        Origin origin = Origin::kAdded;
    };

    Entry Made(std::unique_ptr<Sink> sink, ActionFilter filter, Origin origin) const;
    bool Unchanged(const Entry& entry, const ServiceConfig& next) const;

    Log& log;
    mutable std::shared_mutex mutex; // the list of sinks: Post shares it, a reload swaps it
    std::vector<Entry> sinks;
    ServiceConfig settings; // the actions' settings the sinks were made from
    bool started = false;
};

} // namespace kest_service

#endif
