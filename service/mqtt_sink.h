// The MQTT connection (libmosquitto): every region's motion as a retained
// "ON"/"OFF" on <prefix>/<camera>/<region>/motion and each event as JSON on
// <prefix>/<camera>/<region>/event; clips on <prefix>/<camera>/clip; each
// camera's input as "online"/"offline" (retained) on
// <prefix>/<camera>/availability, and the service's own on
// <prefix>/availability, "offline" being its last will. With discovery on,
// Home Assistant finds a binary_sensor for each region through retained
// configurations under <discovery prefix>/binary_sensor/, sent again whenever
// it announces itself ("online" on <discovery prefix>/status).
//
// One thread owns the connection: it connects without blocking, waits for
// the broker within connect_timeout, and after a failure or a loss tries
// again after a delay that doubles from reconnect_min to reconnect_max.
// Events wait in a bounded queue meanwhile (a full one drops its oldest),
// and those sent but not acknowledged go out again after a reconnection.
// Whatever the queue dropped, the retained states catch up: on every
// connection and whenever the queue runs empty, a region or camera whose
// state on the broker is not the latest is sent again. The cameras may
// change while it runs (a reload): new regions are announced, and the
// discovery of those that are gone is taken back (an empty retained
// configuration), so that Home Assistant removes their sensors.
#ifndef KEST_SERVICE_MQTT_SINK_H
#define KEST_SERVICE_MQTT_SINK_H

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "sink.h"

struct mosquitto;
struct mosquitto_message;

namespace kest_service {

struct MqttRegion {
    std::string name;
    bool motion = false; // its state when the sink takes it on
};

// What discovery announces before any event: each camera's regions, and
// the states a sink made while the service runs starts from.
struct MqttCamera {
    std::string name;
    std::vector<MqttRegion> regions;
    bool availabilityKnown = false; // whether its input's state is known
    bool online = false;
};

class MqttSink final : public Sink {
public:
    MqttSink(const MqttConfig& config, std::vector<MqttCamera> cameras, Log& log);
    ~MqttSink() override;
    MqttSink(const MqttSink&) = delete;
    MqttSink& operator=(const MqttSink&) = delete;

    const char* Kind() const override { return "mqtt"; }
    const std::string& Name() const override { return name; }
    void Start() override;
    void Post(const Event& event) override;
    void Stop(std::chrono::milliseconds drain) override;
    SinkCounters Counters() const override;

    // The cameras from now on (a reload); never waits. A region already
    // known keeps its state.
    void SetCameras(std::vector<MqttCamera> next);

    // Connections made so far (CONNACK accepted).
    uint64_t Connections() const { return connections.load(std::memory_order_relaxed); }

    std::string AvailabilityTopic() const;
    std::string CameraAvailabilityTopic(const std::string& camera) const;
    std::string StateTopic(const std::string& camera, const std::string& region) const;
    std::string EventTopic(const std::string& camera, const std::string& region) const;
    std::string ClipTopic(const std::string& camera) const;
    std::string DiscoveryTopic(const std::string& camera, const std::string& region) const;
    Json DiscoveryPayload(const std::string& camera, const std::string& region) const;

private:
    using RegionKey = std::pair<std::string, std::string>; // camera, region
    enum class Sent { kSent, kLost, kRefused };
    struct Pending {
        int mid;
        Event event;
    };

    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnPublish(mosquitto*, void* self, int mid);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);

    void Run();
    bool Connect();
    void Disconnect(bool cleanly);
    void Service(std::chrono::steady_clock::time_point until);
    void WaitForWake(std::chrono::steady_clock::time_point until);
    void AfterConnect();
    void PublishQueued();
    Sent PublishEvent(const Event& event);
    void Reconcile();
    void Announce();
    void WithdrawRetired();
    Sent Publish(const std::string& topic, const std::string& payload, bool retain,
                 int* mid = nullptr);
    void Wake();
    bool Stopping() const { return stopping.load(std::memory_order_acquire); }
    std::chrono::steady_clock::time_point StopDeadline() const;
    std::string NodeId(const std::string& camera) const;

    MqttConfig config;
    Log& log;
    const std::string name = "mqtt";
    BoundedQueue<Event> queue;
    int wakeFd = -1;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::atomic<int64_t> stopDeadline{0};
    std::mutex stopMutex;
    bool stopped = false;

    // The latest state of every region and camera, as posted.
    mutable std::mutex stateMutex;
    std::vector<MqttCamera> cameras;
    std::map<RegionKey, bool> wantedMotion;
    std::map<std::string, bool> wantedOnline;
    std::vector<RegionKey> retired; // regions gone, their discovery to withdraw
    std::atomic<bool> camerasChanged{false};

    // The worker's own.
    mosquitto* client = nullptr;
    bool connected = false;
    bool lost = false;
    bool justConnected = false;
    bool established = false; // the broker accepted this connection
    bool announceAgain = false;
    std::string failure; // why the last attempt or connection failed
    std::map<RegionKey, bool> sentMotion;
    std::map<std::string, bool> sentOnline;
    std::deque<Pending> inflight;
    std::set<int> doneEarly; // acknowledged before their id was known
    double backoffSeconds = 0;

    std::atomic<uint64_t> posted{0}, delivered{0}, failed{0}, connections{0};
};

} // namespace kest_service

#endif
