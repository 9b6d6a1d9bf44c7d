/*
 * Turns the service's configuration into a list of sinks and passes each event to those that take
 * it. Configure and Add fill the list, Start sets the sinks going, Post fans events out, and Stop
 * drains them. Reconfigure compares the new configuration with the settings kept from the last
 * one, and replaces only the sinks that differ. The list is guarded by a shared mutex: posting and
 * reporting share it, changes to the list take it exclusively, and the slow work of making and
 * draining sinks is done outside it.
 */
#include "actions.h"

#include <algorithm>
#include <set>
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
    // An empty list sets no limit: with no cameras named, events of every camera pass.
    auto has = [](const std::vector<std::string>& list, const std::string& name) {
        return list.empty() || std::find(list.begin(), list.end(), name) != list.end();
    };
    if (!has(filter.cameras, event.camera))
        return false;
    // Only start and end events are held against the region list. With regions {"door"}, a start
    // in "gate" is refused, while a clip or camera event passes whatever its region.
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
        // A camera without regions still gets one entry, so its list in the result is never empty.
        if (camera.regions.empty())
            entry.regions.push_back({kDefaultRegionName});
        cameras.push_back(entry);
    }
    return cameras;
}

Actions::~Actions()
{
    // With a drain time of zero. Stop leaves the sinks in the list, so after an earlier Stop they
    // are stopped here a second time, and a sink's Stop has to bear that.
    Stop(std::chrono::milliseconds(0));
}

Actions::Entry Actions::Made(std::unique_ptr<Sink> sink, ActionFilter filter, Origin origin) const
{
    // Read before the sink is moved into the entry; afterwards the pointer would be null.
    bool everything = std::string(sink->Kind()) == "mqtt";
    return Entry{std::move(sink), std::move(filter), everything, origin};
}

void Actions::Configure(const ServiceConfig& config)
{
    std::vector<Entry> made;
    if (config.mqtt.enabled)
        made.push_back(Made(std::make_unique<MqttSink>(config.mqtt, DiscoveryCameras(config), log),
                            {}, Origin::kMqtt));
    for (const WebhookConfig& hook : config.webhooks)
        made.push_back(
            Made(std::make_unique<WebhookSink>(hook, log), hook.filter, Origin::kWebhook));
    for (const CommandConfig& command : config.commands)
        made.push_back(
            Made(std::make_unique<CommandSink>(command, log), command.filter, Origin::kCommand));
    // Kept as the baseline that Unchanged compares the next configuration with.
    settings.mqtt = config.mqtt;
    settings.webhooks = config.webhooks;
    settings.commands = config.commands;
    // Taken only once the sinks are made, so their construction holds up no Post. The new entries
    // are appended to those already there.
    std::unique_lock<std::shared_mutex> lock(mutex);
    for (Entry& entry : made)
        sinks.push_back(std::move(entry));
}

void Actions::Add(std::unique_ptr<Sink> sink, ActionFilter filter)
{
    // The origin kAdded is what makes Unchanged keep this sink on every reload. The sink is not
    // started here; Start does that for the sinks in the list.
    Entry entry = Made(std::move(sink), std::move(filter), Origin::kAdded);
    std::unique_lock<std::shared_mutex> lock(mutex);
    sinks.push_back(std::move(entry));
}

void Actions::Start()
{
    std::shared_lock<std::shared_mutex> lock(mutex);
    started = true;
    for (Entry& entry : sinks)
        entry.sink->Start();
}

void Actions::Post(const Event& event)
{
    // The copy gets its time once, before the loop, so that all sinks see the same one. A time
    // already set by the caller is kept.
    Event stamped = event;
    if (stamped.posted == std::chrono::steady_clock::time_point())
        stamped.posted = std::chrono::steady_clock::now();
    // Held through the loop, so a reload can't take a sink out of the list while an event is being
    // handed to it.
    std::shared_lock<std::shared_mutex> lock(mutex);
    for (Entry& entry : sinks)
        if (entry.everything || FilterTakes(entry.filter, stamped))
            entry.sink->Post(stamped);
}

namespace {

template <typename Config>
const Config* Named(const std::vector<Config>& list, const std::string& name)
{
    for (const Config& c : list)
        if (c.name == name)
            return &c;
    return nullptr;
}

template <typename Config>
bool SameNamed(const std::vector<Config>& before, const std::vector<Config>& after,
               const std::string& name)
{
    // A name missing on either side gives null and so counts as different: a renamed webhook is
    // one sink gone and another made.
    const Config* a = Named(before, name);
    const Config* b = Named(after, name);
    return a && b && SameSettings(*a, *b);
}

// Each sink stops side by side, so that the whole stop takes one drain time.
void StopAll(const std::vector<Sink*>& list, std::chrono::milliseconds drain)
{
    // The pointers are borrowed: their owner must keep the sinks alive until the joins are done.
    // Three sinks with a drain of 5 seconds take about 5 seconds together, not 15.
    std::vector<std::thread> stopping;
    for (Sink* sink : list)
        stopping.emplace_back([sink, drain] { sink->Stop(drain); });
    for (std::thread& t : stopping)
        t.join();
}

} // namespace

bool Actions::Unchanged(const Entry& entry, const ServiceConfig& next) const
{
    // Relies on settings still describing the running sinks, so Reconfigure must not overwrite
    // them before its last call of this.
    switch (entry.origin) {
    case Origin::kAdded:
        return true;
    case Origin::kMqtt:
        return next.mqtt.enabled && SameSettings(settings.mqtt, next.mqtt);
    case Origin::kWebhook:
        return SameNamed(settings.webhooks, next.webhooks, entry.sink->Name());
    case Origin::kCommand:
        return SameNamed(settings.commands, next.commands, entry.sink->Name());
    }
    return false;
}

Actions::Changes Actions::Reconfigure(const ServiceConfig& next, std::vector<MqttCamera> cameras,
                                      std::chrono::milliseconds drain)
{
    // What goes on, by its origin and name; the rest is made anew.
    bool keepMqtt = false;
    std::set<std::string> keptHooks, keptCommands;
    {
        std::shared_lock<std::shared_mutex> lock(mutex);
        for (const Entry& entry : sinks) {
            if (!Unchanged(entry, next))
                continue;
            keepMqtt = keepMqtt || entry.origin == Origin::kMqtt;
            if (entry.origin == Origin::kWebhook)
                keptHooks.insert(entry.sink->Name());
            if (entry.origin == Origin::kCommand)
                keptCommands.insert(entry.sink->Name());
        }
    }
    std::vector<Entry> made;
    if (next.mqtt.enabled && !keepMqtt)
        made.push_back(
            Made(std::make_unique<MqttSink>(next.mqtt, cameras, log), {}, Origin::kMqtt));
    for (const WebhookConfig& hook : next.webhooks)
        if (!keptHooks.count(hook.name))
            made.push_back(
                Made(std::make_unique<WebhookSink>(hook, log), hook.filter, Origin::kWebhook));
    for (const CommandConfig& command : next.commands)
        if (!keptCommands.count(command.name))
            made.push_back(Made(std::make_unique<CommandSink>(command, log), command.filter,
                                Origin::kCommand));
    // New sinks start before they enter the list, so Post only meets them running. Before Start
    // has been called they are left for it to start.
    if (started)
        for (Entry& entry : made)
            entry.sink->Start();

    std::vector<Entry> gone;
    {
        // Exclusive only for the swap. Unchanged gives the same answers as in the first pass
        // because settings are still the old ones; kept sinks stay in order and new ones follow
        // them.
        std::unique_lock<std::shared_mutex> lock(mutex);
        std::vector<Entry> list;
        for (Entry& entry : sinks)
            (Unchanged(entry, next) ? list : gone).push_back(std::move(entry));
        for (Entry& entry : made)
            list.push_back(std::move(entry));
        sinks.swap(list);
        // The cast holds because kMqtt is given only to entries made from an MqttSink; one that
        // came through Add has kAdded and is passed over.
        for (Entry& entry : sinks)
            if (entry.origin == Origin::kMqtt && keepMqtt)
                static_cast<MqttSink*>(entry.sink.get())->SetCameras(cameras);
    }
    std::vector<Sink*> stopping;
    for (Entry& entry : gone)
        stopping.push_back(entry.sink.get());
    // Out of the list by now, these sinks get no new events, and draining them without the lock
    // doesn't hold up Post.
    StopAll(stopping, drain);
    for (const Entry& entry : gone)
        log.Info("action stopped", {{"action", entry.sink->Kind()}, {"name", entry.sink->Name()}});
    settings.mqtt = next.mqtt;
    settings.webhooks = next.webhooks;
    settings.commands = next.commands;
    // If webhook b changed and c is new, this gives 2 started (b and c) and 1 stopped (the old b).
    // Moving the entries out of made left its size as it was.
    return Changes{made.size(), gone.size()};
}

void Actions::Stop(std::chrono::milliseconds drain)
{
    // Only the pointers are gathered under the lock, and the drain runs without it. No Reconfigure
    // may run meanwhile, as it destroys the sinks it removes.
    std::vector<Sink*> stopping;
    {
        std::shared_lock<std::shared_mutex> lock(mutex);
        for (Entry& entry : sinks)
            stopping.push_back(entry.sink.get());
    }
    StopAll(stopping, drain);
}

std::vector<Actions::SinkReport> Actions::Report() const
{
    std::shared_lock<std::shared_mutex> lock(mutex);
    std::vector<SinkReport> report;
    for (const Entry& entry : sinks)
        report.push_back({entry.sink->Kind(), entry.sink->Name(), entry.sink->Counters()});
    return report;
}

void Actions::LogReport() const
{
    // Report returns copies and has released the lock by the time the lines are written.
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
