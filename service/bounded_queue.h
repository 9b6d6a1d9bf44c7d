// A queue between a thread that must never wait (the camera's) and a worker
// that delivers: Push never blocks, and a full queue drops its oldest item,
// counted, so that what is delivered late is at least the latest.
#ifndef KEST_SERVICE_BOUNDED_QUEUE_H
#define KEST_SERVICE_BOUNDED_QUEUE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace kest_service {

template <typename T> class BoundedQueue {
public:
    using Clock = std::chrono::steady_clock;

    explicit BoundedQueue(size_t capacity) : capacity(capacity ? capacity : 1) {}

    // Adds the item, dropping the oldest when full. False when the queue is
    // closed (the item is not taken).
    bool Push(T item)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closed)
                return false;
            if (items.size() >= capacity) {
                items.pop_front();
                ++dropped;
            }
            items.push_back(std::move(item));
        }
        wake.notify_one();
        return true;
    }

    // Puts items taken but not delivered back in front, in their order,
    // while room is left (what does not fit is the oldest, and dropped).
    void PushFront(std::deque<T> taken)
    {
        std::lock_guard<std::mutex> lock(mutex);
        while (!taken.empty()) {
            if (items.size() >= capacity) {
                ++dropped;
            } else {
                items.push_front(std::move(taken.back()));
            }
            taken.pop_back();
        }
    }

    // The oldest item without waiting.
    bool TryPop(T& item)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return PopLocked(item);
    }

    // The oldest item, waiting until one comes; false once the queue is
    // closed and empty.
    bool Pop(T& item)
    {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this] { return !items.empty() || closed; });
        return PopLocked(item);
    }

    // The oldest item, waiting until one comes, the queue is closed and
    // empty, or the deadline.
    bool PopUntil(T& item, Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_until(lock, deadline, [this] { return !items.empty() || closed; });
        return PopLocked(item);
    }

    // Waits until an item comes, the queue is closed or the deadline; takes
    // nothing.
    void WaitUntil(Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_until(lock, deadline, [this] { return !items.empty() || closed; });
    }

    // No more pushes; what is queued can still be taken.
    void Close()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        wake.notify_all();
    }

    bool Closed() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    }

    // Empties the queue, counting what it held as dropped.
    uint64_t DropAll()
    {
        std::lock_guard<std::mutex> lock(mutex);
        uint64_t n = items.size();
        dropped += n;
        items.clear();
        return n;
    }

    size_t Size() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return items.size();
    }
    uint64_t Dropped() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return dropped;
    }
    size_t Capacity() const { return capacity; }

private:
    bool PopLocked(T& item)
    {
        if (items.empty())
            return false;
        item = std::move(items.front());
        items.pop_front();
        return true;
    }

    const size_t capacity;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<T> items;
    uint64_t dropped = 0;
    bool closed = false;
};

} // namespace kest_service

#endif
