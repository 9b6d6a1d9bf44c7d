// The motion events of one processor on their way from the library's worker
// threads to the Python thread that takes them. A callback copies its event
// in and returns: it never waits for Python. The queue is bounded; an event
// that finds it full is counted as dropped, and the host is told.
#ifndef KEST_PYTHON_EVENT_QUEUE_H
#define KEST_PYTHON_EVENT_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "region_report.h"

namespace kest_python {

struct MotionEvent {
    int32_t regionId = 0;
    uint64_t regionOrder = 0; // the order in which the regions were added
    int64_t ticks = 0;
    bool motion = false;
    bool frameKnown = false;
    uint64_t frame = 0;   // the index of the frame handed over with this time
    uint64_t sortKey = 0; // the frame, or the newest one when it is not known
    uint32_t columns = 0; // the region's grid
    uint32_t rows = 0;
    bool reported = false; // blocks is the library's report of this evaluation
    kest_tool::FailingBlocks blocks;
};

class EventQueue {
public:
    explicit EventQueue(size_t capacity) : limit(capacity) {}

    // From a callback: false, and counted, when the queue is full.
    bool Push(MotionEvent&& event);
    // Counts an event that could not even be made (no memory for it).
    void CountDropped();

    // Everything queued, in the order of the frames and, for one frame, of
    // the regions.
    std::vector<MotionEvent> TakeAll();
    // Events taken but not delivered (events[from] on) go back before those
    // queued since, so that none is lost when a delivery stops half-way.
    void PutBack(std::vector<MotionEvent>& events, size_t from);

    size_t Capacity() const { return limit; }
    size_t Size() const;
    uint64_t Dropped() const;
    // Drops the host has not been told of yet, which are then told.
    uint64_t TakeUntoldDrops();

private:
    mutable std::mutex mutex;
    std::deque<MotionEvent> queue;
    size_t limit;
    uint64_t dropped = 0;
    uint64_t told = 0;
};

// The frames handed over lately, by time, so that an event can name the frame
// it concerns (a callback names it by time alone): the newest frame with the
// time, as the library's own lookup finds it.
class FrameLog {
public:
    void Note(uint64_t index, int64_t ticks);
    // newest: the index of the newest frame noted.
    bool Find(int64_t ticks, uint64_t& index, uint64_t& newest) const;
    void Clear();

private:
    mutable std::mutex mutex;
    std::deque<std::pair<uint64_t, int64_t>> frames; // newest last
};

} // namespace kest_python

#endif
