/*
 * Passes messages from a publisher to many streams through one ring under one mutex. Publish
 * numbers each message with a rising serial; a stream gets its cursor from Join, hands it to Next
 * again and again, and ends with Leave. One condition variable wakes both the readers in Next and
 * a publisher resting in WaitForStream, hence notify_all throughout.
 */
#include "update_hub.h"

namespace kest_web {

void UpdateHub::Publish(const std::string& camera, std::string message)
{
    std::lock_guard<std::mutex> lock(mutex);
    latestByCamera[camera] = message;
    ring.push_back(Entry{++serial, std::move(message)});
    // With 64 kept and serial 100 the ring starts at 37, so a reader at cursor 10 goes on from 37.
    while (ring.size() > kKept)
        ring.pop_front();
    changed.notify_all();
}

bool UpdateHub::Join(size_t limit, std::vector<std::string>& latest, uint64_t& cursor)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped || streams >= limit)
        return false;
    ++streams;
    latest.clear();
    for (const auto& camera : latestByCamera)
        latest.push_back(camera.second);
    // Read under the same lock as the latest messages, so nothing published around the join is
    // missed or sent twice.
    cursor = serial;
    changed.notify_all();
    return true;
}

void UpdateHub::Leave()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (streams > 0)
        --streams;
}

size_t UpdateHub::Streams() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return streams;
}

UpdateHub::Wait UpdateHub::Next(uint64_t& cursor, std::string& message,
                                std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    const bool woken = changed.wait_for(lock, timeout, [&] { return stopped || serial > cursor; });
    // Stopping comes before messages still in the ring.
    if (stopped)
        return Wait::kStopped;
    if (!woken)
        return Wait::kTimeout;
    for (const Entry& entry : ring) {
        if (entry.serial > cursor) {
            cursor = entry.serial;
            message = entry.message;
            return Wait::kMessage;
        }
    }
    cursor = serial; // nothing kept after the cursor
    return Wait::kTimeout;
}

bool UpdateHub::WaitForStream(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, timeout, [&] { return stopped || streams > 0; });
    return !stopped && streams > 0;
}

void UpdateHub::Stop()
{
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    changed.notify_all();
}

bool UpdateHub::Stopped() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return stopped;
}

} // namespace kest_web
