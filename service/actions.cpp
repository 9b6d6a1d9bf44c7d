#include "actions.h"

#include <algorithm>
#include <thread>

#include "command_sink.h"
#include "webhook_sink.h"

namespace kest_service {

bool FilterTakes(const ActionFilter& filter, const Event& event)
{
    switch (event.kind) {
    case EventKind::kStart:
        if (!filter.onStart)
            return false;
        break;
    case EventKind::kEnd:
        if (!filter.onEnd)
            return false;
        break;
    case EventKind::kClip:
        if (!filter.onClip)
            return false;
        break;
    case EventKind::kCameraUp:
    case EventKind::kCameraDown:
        if (!filter.onCamera)
            return false;
        break;
    }
    auto has = [](const std::vector<std::string>& list, const std::string& name) {
        return list.empty() || std::find(list.begin(), list.end(), name) != list.end();
    };
    if (!has(filter.cameras, event.camera))
        return false;
    bool regional = event.kind == EventKind::kStart || event.kind == EventKind::kEnd;
    return !regional || has(filter.regions, event.region);
}

std::vector<MqttCamera> DiscoveryCameras(const ServiceConfig& config)
{
    std::vector<MqttCamera> cameras;
    for (const CameraConfig& camera : config.cameras) {
        MqttCamera entry{camera.name, {}};
        for (const RegionConfig& region : camera.regions)
            entry.regions.push_back({region.name});
        if (camera.regions.empty())
            entry.regions.push_back({kDefaultRegionName});
        cameras.push_back(entry);
    }
    return cameras;
}

Actions::~Actions()
{
    Stop(std::chrono::milliseconds(0));
}

void Actions::Configure(const ServiceConfig& config)
{
    if (config.mqtt.enabled)
        Add(std::make_unique<MqttSink>(config.mqtt, DiscoveryCameras(config), log), {});
    for (const WebhookConfig& hook : config.webhooks)
        Add(std::make_unique<WebhookSink>(hook, log), hook.filter);
    for (const CommandConfig& command : config.commands)
        Add(std::make_unique<CommandSink>(command, log), command.filter);
}

void Actions::Add(std::unique_ptr<Sink> sink, ActionFilter filter)
{
    bool everything = std::string(sink->Kind()) == "mqtt";
    sinks.push_back({std::move(sink), std::move(filter), everything});
}

void Actions::Start()
{
    for (Entry& entry : sinks)
        entry.sink->Start();
}

void Actions::Post(const Event& event)
{
    Event stamped = event;
    if (stamped.posted == std::chrono::steady_clock::time_point())
        stamped.posted = std::chrono::steady_clock::now();
    for (Entry& entry : sinks)
        if (entry.everything || FilterTakes(entry.filter, stamped))
            entry.sink->Post(stamped);
}

void Actions::Stop(std::chrono::milliseconds drain)
{
    // Side by side, so that the whole stop takes one drain time.
    std::vector<std::thread> stopping;
    for (Entry& entry : sinks)
        stopping.emplace_back([&entry, drain] { entry.sink->Stop(drain); });
    for (std::thread& t : stopping)
        t.join();
}

std::vector<Actions::SinkReport> Actions::Report() const
{
    std::vector<SinkReport> report;
    for (const Entry& entry : sinks)
        report.push_back({entry.sink->Kind(), entry.sink->Name(), entry.sink->Counters()});
    return report;
}

void Actions::LogReport() const
{
    for (const SinkReport& r : Report())
        log.Info("action counters", {{"action", r.kind},
                                     {"name", r.name},
                                     {"posted", r.counters.posted},
                                     {"delivered", r.counters.delivered},
                                     {"failed", r.counters.failed},
                                     {"dropped", r.counters.dropped},
                                     {"retries", r.counters.retries}});
}

} // namespace kest_service
