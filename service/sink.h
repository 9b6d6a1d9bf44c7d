// Where events go: one sink per action (the MQTT connection, each webhook,
// each command). Post never waits, so a sink never delays detection: each has
// its own bounded queue and thread, and counts what it delivered, what it
// gave up on and what its full queue dropped.
#ifndef KEST_SERVICE_SINK_H
#define KEST_SERVICE_SINK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "bounded_queue.h"
#include "event.h"
#include "log.h"

namespace kest_service {

struct SinkCounters {
    uint64_t posted = 0;    // handed to the sink
    uint64_t delivered = 0; // confirmed: MQTT acknowledged, HTTP 2xx, exit status 0
    uint64_t dropped = 0;   // dropped by a full queue (the oldest), or left when stopped
    uint64_t failed = 0;    // given up after every attempt
    uint64_t retries = 0;   // attempts after the first
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual const char* Kind() const = 0; // "mqtt", "webhook", "command"
    virtual const std::string& Name() const = 0;
    virtual void Start() = 0;
    // Never waits.
    virtual void Post(const Event& event) = 0;
    // Delivers what is queued for up to drain, then gives up on the rest
    // (counted as dropped) and ends the thread. Idempotent.
    virtual void Stop(std::chrono::milliseconds drain) = 0;
    virtual SinkCounters Counters() const = 0;
};

// A sink whose worker delivers one event at a time.
class QueuedSink : public Sink {
public:
    const std::string& Name() const override { return name; }
    void Start() override;
    void Post(const Event& event) override;
    void Stop(std::chrono::milliseconds drain) override;
    SinkCounters Counters() const override;

protected:
    enum class Outcome { kDelivered, kFailed, kCancelled };

    QueuedSink(std::string name, size_t capacity, Log& log);
    // A derived sink calls Stop in its destructor, before its members go.
    ~QueuedSink() override;

    // Delivers one event on the worker thread, with whatever attempts it
    // makes; gives up once Cancelled().
    virtual Outcome Deliver(const Event& event) = 0;

    // Stop's drain time is over: whatever runs gives up.
    bool Cancelled() const;
    // When Stop's drain time ends (the far future until Stop).
    std::chrono::steady_clock::time_point StopDeadline() const;
    // Waits for delay; false when cancelled first.
    bool Pause(std::chrono::milliseconds delay);
    void CountRetry() { retries.fetch_add(1, std::memory_order_relaxed); }

    Log& log;

private:
    void Run();

    std::string name;
    BoundedQueue<Event> queue;
    std::thread worker;
    // Stop's deadline in steady-clock ticks.
    std::atomic<int64_t> stopDeadline;
    std::mutex pauseMutex;
    std::condition_variable pauseWake;
    std::atomic<uint64_t> posted{0}, delivered{0}, failed{0}, retries{0};
    std::mutex stopMutex;
    bool stopped = false;
};

} // namespace kest_service

#endif
