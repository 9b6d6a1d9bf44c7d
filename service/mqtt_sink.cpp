/*
 * Publishes events to an MQTT broker from one worker thread, which alone uses the libmosquitto
 * client. Post and SetCameras record the wanted states under stateMutex, then wake the worker
 * through an eventfd; Post also queues the event. The worker connects, sends the queue, and then
 * publishes the states that differ from what it last sent. An event stays in inflight until
 * libmosquitto reports it done, and returns to the queue if the connection goes first. The
 * callbacks only set flags and update bookkeeping, and Run acts on them. Start comes first, and
 * Stop ends the sink for good.
 */
#include "mqtt_sink.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace kest_service {
namespace {

using Clock = std::chrono::steady_clock;

const char* const kOnline = "online";
const char* const kOffline = "offline";

// The library's set-up is global to the process, so several sinks share one call, made before the
// first client is created.
void InitialiseMosquittoOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

Clock::duration Seconds(double seconds)
{
    // The configuration gives seconds as a double; going through a double duration keeps
    // fractions, so 0.5 becomes 500 ms.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A topic level for discovery's node id: letters, digits, '_' and '-' only.
std::string NodeSafe(const std::string& text)
{
    std::string safe = text;
    for (char& c : safe)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
            c = '_';
    return safe;
}

bool IsMotion(EventKind kind)
{
    return kind == EventKind::kStart || kind == EventKind::kEnd;
}

bool IsCamera(EventKind kind)
{
    return kind == EventKind::kCameraUp || kind == EventKind::kCameraDown;
}

} // namespace

MqttSink::MqttSink(const MqttConfig& config, std::vector<MqttCamera> cameras, Log& log)
    : config(config), log(log), queue(config.queue), cameras(std::move(cameras))
{
    InitialiseMosquittoOnce();
    // A service that starts knows of no motion: every region is "OFF" until
    // an event says otherwise (a sink made later starts from the states it
    // is given).
    for (const MqttCamera& camera : this->cameras) {
        // Only the wanted states are filled here. Nothing counts as sent yet, so the first
        // Reconcile after connecting publishes them all, "OFF" included.
        for (const MqttRegion& region : camera.regions)
            wantedMotion[{camera.name, region.name}] = region.motion;
        if (camera.availabilityKnown)
            wantedOnline[camera.name] = camera.online;
    }
    // Non-blocking, so a read that finds no wake returns at once and cannot hold up the worker.
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The largest value means no deadline; Stop replaces it with a real one.
    stopDeadline.store(std::numeric_limits<int64_t>::max());
}

MqttSink::~MqttSink()
{
    // The worker polls wakeFd, so it must be joined before the descriptor is closed.
    Stop(std::chrono::milliseconds(0));
    if (wakeFd >= 0)
        ::close(wakeFd);
}

std::string MqttSink::AvailabilityTopic() const
{
    return config.topicPrefix + "/availability";
}

std::string MqttSink::CameraAvailabilityTopic(const std::string& camera) const
{
    return config.topicPrefix + "/" + camera + "/availability";
}

std::string MqttSink::StateTopic(const std::string& camera, const std::string& region) const
{
    return config.topicPrefix + "/" + camera + "/" + region + "/motion";
}

std::string MqttSink::EventTopic(const std::string& camera, const std::string& region) const
{
    return config.topicPrefix + "/" + camera + "/" + region + "/event";
}

std::string MqttSink::ClipTopic(const std::string& camera) const
{
    return config.topicPrefix + "/" + camera + "/clip";
}

std::string MqttSink::NodeId(const std::string& camera) const
{
    // A prefix may hold slashes, which would add levels to the discovery topic: prefix "site/kest"
    // and camera "door" give "site_kest_door".
    return NodeSafe(config.topicPrefix) + "_" + camera;
}

std::string MqttSink::DiscoveryTopic(const std::string& camera, const std::string& region) const
{
    return config.discoveryPrefix + "/binary_sensor/" + NodeId(camera) + "/" + region + "/config";
}

Json MqttSink::DiscoveryPayload(const std::string& camera, const std::string& region) const
{
    // The sensor counts as available only while both availability topics say "online" (mode
    // "all"): the service's own, which the will turns to "offline", and the camera's. The state
    // topic carries ON or OFF, and the event's JSON arrives as attributes.
    std::string node = NodeId(camera);
    return {{"name", region},
            {"unique_id", node + "_" + region},
            {"object_id", camera + "_" + region},
            {"device_class", "motion"},
            {"state_topic", StateTopic(camera, region)},
            {"payload_on", "ON"},
            {"payload_off", "OFF"},
            {"json_attributes_topic", EventTopic(camera, region)},
            {"availability", Json::array({{{"topic", AvailabilityTopic()}},
                                          {{"topic", CameraAvailabilityTopic(camera)}}})},
            {"availability_mode", "all"},
            {"payload_available", kOnline},
            {"payload_not_available", kOffline},
            {"device",
             {{"identifiers", Json::array({node})},
              {"name", camera},
              {"model", "kest-motion"},
              {"sw_version", KEST_SERVICE_VERSION}}}};
}

void MqttSink::Start()
{
    std::lock_guard<std::mutex> lock(stopMutex);
    // A second Start does nothing while the worker runs, and a stopped sink does not start again.
    if (!worker.joinable() && !stopped)
        worker = std::thread(&MqttSink::Run, this);
}

void MqttSink::Post(const Event& event)
{
    {
        // The wanted state is recorded before the event is queued. If the queue drops the event,
        // the last state still reaches the broker through Reconcile.
        std::lock_guard<std::mutex> lock(stateMutex);
        if (IsMotion(event.kind)) {
            RegionKey key{event.camera, event.region};
            // A region that was not announced is from now on.
            if (!wantedMotion.count(key)) {
                // Added to the list that Announce copies, so the region's discovery message goes
                // out at the next announcement, such as after a reconnect.
                auto camera =
                    std::find_if(cameras.begin(), cameras.end(),
                                 [&](const MqttCamera& c) { return c.name == event.camera; });
                if (camera == cameras.end())
                    camera = cameras.insert(cameras.end(), MqttCamera{event.camera, {}});
                bool known =
                    std::any_of(camera->regions.begin(), camera->regions.end(),
                                [&](const MqttRegion& r) { return r.name == event.region; });
                if (!known)
                    camera->regions.push_back({event.region});
            }
            wantedMotion[key] = event.kind == EventKind::kStart;
        } else if (IsCamera(event.kind)) {
            wantedOnline[event.camera] = event.kind == EventKind::kCameraUp;
        }
    }
    Event queued = event;
    // A time already set by the caller is kept, so latency counts from the first handing over.
    if (queued.posted == Clock::time_point())
        queued.posted = Clock::now();
    // Counts an event only when Push reports success.
    if (queue.Push(std::move(queued)))
        posted.fetch_add(1, std::memory_order_relaxed);
    Wake();
}

void MqttSink::SetCameras(std::vector<MqttCamera> next)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        std::set<RegionKey> kept;
        for (const MqttCamera& camera : next) {
            for (const MqttRegion& region : camera.regions) {
                RegionKey key{camera.name, region.name};
                kept.insert(key);
                // emplace leaves a known region's state alone: a region now in motion stays "ON"
                // even if the new list says otherwise. Only a new region takes the state from the
                // list.
                wantedMotion.emplace(key, region.motion);
            }
            if (camera.availabilityKnown)
                wantedOnline.emplace(camera.name, camera.online);
        }
        for (auto it = wantedMotion.begin(); it != wantedMotion.end();) {
            if (kept.count(it->first)) {
                ++it;
                continue;
            }
            // Remembered for the worker, which alone may publish the removal of its discovery
            // entry.
            retired.push_back(it->first);
            it = wantedMotion.erase(it);
        }
        for (auto it = wantedOnline.begin(); it != wantedOnline.end();) {
            bool known = std::any_of(next.begin(), next.end(),
                                     [&](const MqttCamera& c) { return c.name == it->first; });
            it = known ? std::next(it) : wantedOnline.erase(it);
        }
        cameras = std::move(next);
    }
    // Set after the new list is in place, so a worker that sees the flag finds the new cameras and
    // retired regions.
    camerasChanged.store(true, std::memory_order_release);
    Wake();
}

void MqttSink::Wake()
{
    // An eventfd adds up what is written and one read clears it, so several wakes before the
    // worker looks become one.
    uint64_t one = 1;
    if (wakeFd >= 0 && ::write(wakeFd, &one, sizeof one) < 0) {
        // Already signalled past what the counter holds: the worker wakes.
    }
}

void MqttSink::Stop(std::chrono::milliseconds drain)
{
    // Held through the join, so a second caller waits until the worker has ended and then returns
    // at the check below.
    std::lock_guard<std::mutex> lock(stopMutex);
    if (stopped)
        return;
    stopped = true;
    // Stored before the stopping flag, so that a worker that sees the flag also sees the real
    // deadline and not the initial "never".
    stopDeadline.store((Clock::now() + drain).time_since_epoch().count(),
                       std::memory_order_release);
    stopping.store(true, std::memory_order_release);
    queue.Close();
    // Cuts short a poll that could otherwise last up to a second.
    Wake();
    if (worker.joinable())
        worker.join();
    // The worker put what was sent but not acknowledged back in the queue.
    queue.DropAll();
}

SinkCounters MqttSink::Counters() const
{
    // Each counter is read on its own, so while the worker runs the four may not belong to the
    // same instant.
    SinkCounters c;
    c.posted = posted.load(std::memory_order_relaxed);
    c.delivered = delivered.load(std::memory_order_relaxed);
    c.failed = failed.load(std::memory_order_relaxed);
    c.dropped = queue.Dropped();
    return c;
}

Clock::time_point MqttSink::StopDeadline() const
{
    return Clock::time_point(Clock::duration(stopDeadline.load(std::memory_order_acquire)));
}

// ---- The worker ----------------------------------------------------------

void MqttSink::OnConnect(mosquitto*, void* self, int rc)
{
    // The callbacks run on the worker's thread, inside the libmosquitto calls it makes. They must
    // not destroy the client, so they leave flags for Run.
    MqttSink& sink = *static_cast<MqttSink*>(self);
    if (rc == 0) {
        sink.connected = true;
        sink.justConnected = true;
        return;
    }
    // The broker answered but turned the connection down. Setting lost makes Run close the client
    // and retry after the backoff.
    sink.failure = std::string("refused: ") + mosquitto_connack_string(rc);
    sink.lost = true;
}

void MqttSink::OnDisconnect(mosquitto*, void* self, int)
{
    MqttSink& sink = *static_cast<MqttSink*>(self);
    sink.connected = false;
    sink.lost = true;
}

void MqttSink::OnPublish(mosquitto*, void* self, int mid)
{
    MqttSink& sink = *static_cast<MqttSink*>(self);
    auto it = std::find_if(sink.inflight.begin(), sink.inflight.end(),
                           [mid](const Pending& p) { return p.mid == mid; });
    if (it == sink.inflight.end()) {
        // With QoS 0 a message is done while it is published, before its
        // id is known: Publish takes it from here.
        sink.doneEarly.insert(mid);
        return;
    }
    // The event is done and its copy is no longer needed for sending again. What stays in inflight
    // is what Disconnect puts back.
    sink.inflight.erase(it);
    sink.delivered.fetch_add(1, std::memory_order_relaxed);
}

void MqttSink::OnMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    MqttSink& sink = *static_cast<MqttSink*>(self);
    std::string payload(static_cast<const char*>(message->payload), size_t(message->payloadlen));
    // The one subscription is the discovery status topic, where Home Assistant says "online" when
    // it starts. Run then announces the sensors again.
    if (payload == kOnline)
        sink.announceAgain = true;
}

bool MqttSink::Connect()
{
    // The client asks for a clean session: the broker keeps no subscriptions for it between
    // connections, so AfterConnect subscribes each time. The will, login and TLS settings must be
    // in place before the connection starts. On a false return the client may still exist, and
    // retryLater destroys it through Disconnect.
    client = mosquitto_new(config.clientId.c_str(), true, this);
    if (!client) {
        failure = "no memory for a client";
        return false;
    }
    mosquitto_connect_callback_set(client, &MqttSink::OnConnect);
    mosquitto_disconnect_callback_set(client, &MqttSink::OnDisconnect);
    mosquitto_publish_callback_set(client, &MqttSink::OnPublish);
    mosquitto_message_callback_set(client, &MqttSink::OnMessage);
    std::string will = AvailabilityTopic();
    mosquitto_will_set(client, will.c_str(), int(std::strlen(kOffline)), kOffline, config.qos,
                       true);
    if (!config.username.empty())
        mosquitto_username_pw_set(client, config.username.c_str(),
                                  config.password.Empty() ? nullptr
                                                          : config.password.Reveal().c_str());
    if (config.tls.enabled) {
        // libmosquitto takes a null pointer as "not given", while an empty string would be taken
        // as a path.
        auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        int rc =
            mosquitto_tls_set(client, orNull(config.tls.caFile), orNull(config.tls.caDir),
                              orNull(config.tls.certFile), orNull(config.tls.keyFile), nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_insecure_set(client, !config.tls.verifyHost);
        if (rc != MOSQ_ERR_SUCCESS) {
            failure = std::string("TLS settings refused: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    int rc = mosquitto_connect_async(client, config.host.c_str(), config.port,
                                     int(config.keepaliveSeconds));
    if (rc != MOSQ_ERR_SUCCESS) {
        failure = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        return false;
    }
    // The attempt has only begun: true means that OnConnect, a loss or the timeout in Run will
    // decide it. Flags left from the previous client must not count for this one.
    connected = lost = justConnected = established = false;
    failure.clear();
    return true;
}

void MqttSink::Disconnect(bool cleanly)
{
    if (!client)
        return;
    if (cleanly && connected) {
        // The service's own "offline" (the will goes only with a lost
        // connection), then a DISCONNECT, both written before the socket
        // closes or the drain time ends.
        Publish(AvailabilityTopic(), kOffline, true);
        mosquitto_disconnect(client);
        // At least 500 ms are allowed even with no drain time, so that the goodbye can be written.
        // With 2 s of drain left, the limit is 2 s.
        auto until = std::max(StopDeadline(), Clock::now() + std::chrono::milliseconds(500));
        while (mosquitto_socket(client) >= 0 && !lost && Clock::now() < until)
            Service(until);
    }
    // Events without an acknowledgement go back to the front in their old order, ahead of newer
    // ones. One that the broker had received, but whose acknowledgement was lost, is then
    // published twice.
    std::deque<Event> unacknowledged;
    for (Pending& p : inflight)
        unacknowledged.push_back(std::move(p.event));
    queue.PushFront(std::move(unacknowledged));
    inflight.clear();
    // Message ids belong to the client destroyed below; kept, they could match ids of the next
    // one.
    doneEarly.clear();
    mosquitto_destroy(client);
    client = nullptr;
    connected = established = false;
}

// Runs the connection until `until`, a wake, or the socket closing.
void MqttSink::Service(Clock::time_point until)
{
    for (;;) {
        int fd = mosquitto_socket(client);
        if (fd < 0)
            return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        // One poll lasts at most a second, so mosquitto_loop runs often enough for the keep-alive:
        // 2500 ms left gives 1000, and a time already past gives 0.
        int timeout = int(std::clamp<int64_t>(left.count(), 0, 1000));
        pollfd fds[2] = {{wakeFd, POLLIN, 0},
                         {fd, short(POLLIN | (mosquitto_want_write(client) ? POLLOUT : 0)), 0}};
        ::poll(fds, 2, timeout);
        if (fds[0].revents & POLLIN) {
            // The read resets the counter; without it the next poll would return at once.
            uint64_t count;
            if (::read(wakeFd, &count, sizeof count) < 0) {
                // Nothing to take: another read took it.
            }
        }
        // libmosquitto's own loop, without waiting, does what the socket is
        // ready for (the TLS handshake included) and the keep-alive.
        int rc = mosquitto_loop(client, 0, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            // The first reason is kept: a refusal noted by OnConnect says more than the error that
            // follows it.
            if (failure.empty())
                failure = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
            lost = true;
        }
        // Each of these needs Run's attention: a loss, new work from another thread, or a
        // connection to set up.
        if (lost || fds[0].revents || justConnected || Clock::now() >= until)
            return;
    }
}

void MqttSink::WaitForWake(Clock::time_point until)
{
    // Used while there is no client. It may return before the time is up, after a second or on a
    // wake, so the caller checks the clock again.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd fd = {wakeFd, POLLIN, 0};
    if (::poll(&fd, 1, int(std::clamp<int64_t>(left.count(), 0, 1000))) > 0) {
        uint64_t count;
        if (::read(wakeFd, &count, sizeof count) < 0) {
        }
    }
}

MqttSink::Sent MqttSink::Publish(const std::string& topic, const std::string& payload, bool retain,
                                 int* mid)
{
    // A caller that passes mid follows the message itself. Without it nobody waits for the id, so
    // one already noted as done is forgotten below.
    int own = 0;
    int rc = mosquitto_publish(client, mid ? mid : &own, topic.c_str(), int(payload.size()),
                               payload.data(), config.qos, retain);
    if (rc == MOSQ_ERR_SUCCESS) {
        if (!mid)
            doneEarly.erase(own);
        return Sent::kSent;
    }
    // A lost connection is worth another try, so the caller keeps the message. Other errors, such
    // as a payload that is too large, would come back each time, so they are logged and the
    // message is given up.
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) {
        lost = true;
        return Sent::kLost;
    }
    log.Error("mqtt message refused", {{"topic", topic}, {"error", mosquitto_strerror(rc)}});
    return Sent::kRefused;
}

void MqttSink::Announce()
{
    // Works on a copy, so that Post and SetCameras do not wait for stateMutex while messages are
    // published.
    std::vector<MqttCamera> known;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        known = cameras;
    }
    for (const MqttCamera& camera : known)
        for (const MqttRegion& region : camera.regions)
            Publish(DiscoveryTopic(camera.name, region.name),
                    DiscoveryPayload(camera.name, region.name).dump(), true);
}

// An empty retained configuration removes a sensor from Home Assistant.
void MqttSink::WithdrawRetired()
{
    std::vector<RegionKey> gone;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        gone.swap(retired);
    }
    for (size_t i = 0; i < gone.size(); ++i) {
        if (config.discovery &&
            Publish(DiscoveryTopic(gone[i].first, gone[i].second), "", true) == Sent::kLost) {
            // The connection went at entry i, so it and the rest go back for the next connection:
            // a loss at index 2 of 5 returns entries 2, 3 and 4. The flag is set again because Run
            // has already cleared it.
            std::lock_guard<std::mutex> lock(stateMutex);
            retired.insert(retired.end(), gone.begin() + long(i), gone.end());
            camerasChanged.store(true, std::memory_order_release);
            return;
        }
        // Forgetting the sent state makes Reconcile publish it afresh if the region returns.
        sentMotion.erase(gone[i]);
    }
}

void MqttSink::AfterConnect()
{
    justConnected = false;
    established = true;
    connections.fetch_add(1, std::memory_order_relaxed);
    // Only an accepted connection resets the backoff; a broker that keeps refusing is asked less
    // and less often.
    backoffSeconds = config.reconnectMinSeconds;
    log.Info("mqtt connected", {{"host", config.host},
                                {"port", config.port},
                                {"tls", config.tls.enabled},
                                {"client_id", config.clientId}});
    // The broker may have lost its retained messages (a restart without
    // persistence): every state goes out again.
    sentMotion.clear();
    sentOnline.clear();
    // Replaces the retained "offline" that the will or an earlier stop may have left.
    Publish(AvailabilityTopic(), kOnline, true);
    if (config.discovery) {
        std::string status = config.discoveryPrefix + "/status";
        mosquitto_subscribe(client, nullptr, status.c_str(), config.qos);
        Announce();
    }
}

MqttSink::Sent MqttSink::PublishEvent(const Event& event)
{
    std::string json = EventJson(event).dump(-1, ' ', false, Json::error_handler_t::replace);
    int mid = 0;
    Sent sent;
    if (IsMotion(event.kind)) {
        bool motion = event.kind == EventKind::kStart;
        // The retained state goes first, so that a later subscriber learns it; the JSON that
        // follows is not retained, as it tells of a single moment. Only the second message's id is
        // followed. If either is lost, the whole event is sent again.
        sent = Publish(StateTopic(event.camera, event.region), motion ? "ON" : "OFF", true);
        if (sent == Sent::kSent) {
            sentMotion[{event.camera, event.region}] = motion;
            sent = Publish(EventTopic(event.camera, event.region), json, false, &mid);
        }
    } else if (IsCamera(event.kind)) {
        bool online = event.kind == EventKind::kCameraUp;
        sent =
            Publish(CameraAvailabilityTopic(event.camera), online ? kOnline : kOffline, true, &mid);
        if (sent == Sent::kSent)
            sentOnline[event.camera] = online;
    } else {
        sent = Publish(ClipTopic(event.camera), json, false, &mid);
    }
    // With QoS 0 OnPublish has already run inside Publish and left the id in doneEarly, so the
    // event counts as delivered here. Otherwise a copy waits in inflight for the acknowledgement.
    if (sent == Sent::kSent && doneEarly.erase(mid))
        delivered.fetch_add(1, std::memory_order_relaxed);
    else if (sent == Sent::kSent)
        inflight.push_back({mid, event});
    if (sent == Sent::kRefused)
        failed.fetch_add(1, std::memory_order_relaxed);
    return sent;
}

void MqttSink::PublishQueued()
{
    Event event;
    // Unacknowledged events are held to the queue's capacity, so a broker that is slow to answer
    // cannot make inflight grow without limit.
    while (connected && !lost && inflight.size() < queue.Capacity() && queue.TryPop(event)) {
        if (PublishEvent(event) == Sent::kLost) {
            // Back to the front, so that the order of starts and ends survives the reconnect.
            queue.PushFront({std::move(event)});
            return;
        }
    }
    // Reconcile waits for an empty queue because the wanted states are already those of the newest
    // event. With a start and an end queued, it would publish "OFF" before the queue sent "ON" and
    // "OFF".
    if (queue.Size() == 0)
        Reconcile();
}

void MqttSink::Reconcile()
{
    std::map<RegionKey, bool> motion;
    std::map<std::string, bool> online;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        motion = wantedMotion;
        online = wantedOnline;
    }
    for (const auto& [key, on] : motion) {
        auto sent = sentMotion.find(key);
        if (sent != sentMotion.end() && sent->second == on)
            continue;
        // A refused message is still marked as sent below, so it is not tried again on each pass,
        // only after a change of state or a reconnect.
        if (Publish(StateTopic(key.first, key.second), on ? "ON" : "OFF", true) == Sent::kLost)
            return;
        sentMotion[key] = on;
    }
    for (const auto& [camera, up] : online) {
        auto sent = sentOnline.find(camera);
        if (sent != sentOnline.end() && sent->second == up)
            continue;
        if (Publish(CameraAvailabilityTopic(camera), up ? kOnline : kOffline, true) == Sent::kLost)
            return;
        sentOnline[camera] = up;
    }
}

void MqttSink::Run()
{
    backoffSeconds = config.reconnectMinSeconds;
    Clock::time_point nextAttempt = Clock::now();
    Clock::time_point attemptStarted;
    // In a run of failed attempts: its first is logged, and the connection
    // that ends it.
    bool failing = false;
    auto retryLater = [&] {
        // Disconnect clears established, so it is read first.
        bool wasEstablished = established;
        if (wasEstablished || !failing) {
            Json fields = {{"host", config.host},
                           {"port", config.port},
                           {"queued", queue.Size() + inflight.size()},
                           {"retry_in_s", backoffSeconds}};
            if (!failure.empty())
                fields["error"] = failure;
            log.Warning(wasEstablished ? "mqtt connection lost" : "mqtt broker not reached",
                        fields);
        }
        // After a lost connection this is false, so the first failed attempt to reconnect is
        // logged too; further failures in the run stay silent.
        failing = !wasEstablished;
        Disconnect(false);
        // The wait uses the value just logged, and doubling comes after: with a minimum of 1 s and
        // a maximum of 5 s the waits are 1, 2, 4, 5 and 5 s.
        nextAttempt = Clock::now() + Seconds(backoffSeconds);
        backoffSeconds = std::min(backoffSeconds * 2, config.reconnectMaxSeconds);
    };
    while (!Stopping()) {
        if (!client) {
            if (Clock::now() < nextAttempt) {
                WaitForWake(nextAttempt);
                continue;
            }
            attemptStarted = Clock::now();
            if (!Connect())
                retryLater();
            continue;
        }
        // Returns within about a second even when nothing happens, so the flags and the connect
        // timeout below are checked regularly.
        Service(Clock::now() + std::chrono::seconds(1));
        if (justConnected && !lost) {
            failing = false;
            AfterConnect();
        }
        // The flag is taken only while connected, since exchange is evaluated last; a change made
        // while offline stays pending until the broker is back.
        if (connected && !lost && camerasChanged.exchange(false, std::memory_order_acq_rel)) {
            // Withdrawing comes before announcing: a region removed and added again in the
            // meantime is in both lists and must end up announced.
            WithdrawRetired();
            announceAgain = config.discovery;
        }
        if (announceAgain && connected && !lost) {
            announceAgain = false;
            Announce();
        }
        if (connected && !lost)
            PublishQueued();
        // Covers a broker that accepts the socket but never answers the connect request, which
        // brings no callback to end the attempt.
        if (!connected && !lost &&
            Clock::now() - attemptStarted > Seconds(config.connectTimeoutSeconds)) {
            char text[64];
            std::snprintf(text, sizeof text, "no answer within %g s", config.connectTimeoutSeconds);
            failure = text;
            lost = true;
        }
        // The one place where a loss is handled, whether a callback, a publish or the timeout
        // found it. It is outside the libmosquitto calls, so the client can be destroyed.
        if (lost)
            retryLater();
    }
    // Stopping: what is queued goes out while the drain time lasts.
    while (client && connected && !lost && Clock::now() < StopDeadline() &&
           (queue.Size() > 0 || !inflight.empty())) {
        // Sending comes before Service, which then writes it out and takes the acknowledgements
        // that let the loop end early.
        PublishQueued();
        Service(StopDeadline());
    }
    // Returns at once if there is no client. What is still unacknowledged goes back to the queue,
    // so the "left" count below includes it.
    Disconnect(true);
    log.Info("mqtt stopped", {{"delivered", delivered.load()}, {"left", queue.Size()}});
}

} // namespace kest_service
