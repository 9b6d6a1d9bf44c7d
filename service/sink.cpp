/*
 * Moves events from the caller's thread to one worker through a bounded queue. Run pops them one
 * at a time, passes each to the derived class's Deliver and counts the outcome. Stop sets a
 * deadline that Run, Pause and Cancelled all read, closes the queue, joins the worker and drops
 * what is left.
 */
#include "sink.h"

#include <exception>
#include <limits>

namespace kest_service {

using Clock = std::chrono::steady_clock;

QueuedSink::QueuedSink(std::string name, size_t capacity, Log& log)
    : log(log), name(std::move(name)), queue(capacity),
      stopDeadline(std::numeric_limits<int64_t>::max())
{
}

QueuedSink::~QueuedSink()
{
    // A derived sink stops its worker in its own destructor, while the
    // members Deliver uses still exist.
    if (worker.joinable())
        std::terminate();
}

void QueuedSink::Start()
{
    std::lock_guard<std::mutex> lock(stopMutex);
    // A second Start, or one after Stop, does nothing; stopMutex keeps the check and the new
    // thread apart from Stop's join.
    if (!worker.joinable() && !stopped)
        worker = std::thread(&QueuedSink::Run, this);
}

void QueuedSink::Post(const Event& event)
{
    if (queue.Push(event))
        posted.fetch_add(1, std::memory_order_relaxed);
}

void QueuedSink::Stop(std::chrono::milliseconds drain)
{
    std::lock_guard<std::mutex> lock(stopMutex);
    if (stopped)
        return;
    stopped = true;
    {
        // The deadline changes under pauseMutex so that a worker in Pause cannot read the old one,
        // miss the notification and then sleep on.
        std::lock_guard<std::mutex> pause(pauseMutex);
        stopDeadline.store((Clock::now() + drain).time_since_epoch().count(),
                           std::memory_order_release);
    }
    pauseWake.notify_all();
    queue.Close();
    if (worker.joinable())
        worker.join();
    queue.DropAll();
}

SinkCounters QueuedSink::Counters() const
{
    SinkCounters c;
    c.posted = posted.load(std::memory_order_relaxed);
    c.delivered = delivered.load(std::memory_order_relaxed);
    c.failed = failed.load(std::memory_order_relaxed);
    c.retries = retries.load(std::memory_order_relaxed);
    c.dropped = queue.Dropped();
    return c;
}

Clock::time_point QueuedSink::StopDeadline() const
{
    return Clock::time_point(Clock::duration(stopDeadline.load(std::memory_order_acquire)));
}

bool QueuedSink::Cancelled() const
{
    return Clock::now() >= StopDeadline();
}

bool QueuedSink::Pause(std::chrono::milliseconds delay)
{
    auto until = Clock::now() + delay;
    std::unique_lock<std::mutex> lock(pauseMutex);
    for (;;) {
        auto deadline = StopDeadline();
        if (Clock::now() >= deadline)
            return false;
        if (Clock::now() >= until)
            return true;
        // Any wake-up, a spurious one included, goes round the loop, which reads the deadline
        // afresh.
        pauseWake.wait_until(lock, std::min(until, deadline));
    }
}

void QueuedSink::Run()
{
    for (;;) {
        Event event;
        if (!queue.Pop(event))
            return;
        if (Cancelled()) {
            // Stop's time is up: this one and the rest are dropped.
            queue.PushFront({std::move(event)});
            return;
        }
        switch (Deliver(event)) {
        case Outcome::kDelivered:
            delivered.fetch_add(1, std::memory_order_relaxed);
            break;
        case Outcome::kFailed:
            failed.fetch_add(1, std::memory_order_relaxed);
            break;
        case Outcome::kCancelled:
            // An interrupted event goes back to the queue, to be dropped by Stop with the rest
            // instead of counted as failed.
            queue.PushFront({std::move(event)});
            return;
        }
    }
}

} // namespace kest_service
