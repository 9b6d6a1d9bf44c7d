#include "event_queue.h"

#include <algorithm>

#include "KestMotionDetect.h"

namespace kest_python {
namespace {

// Every time a callback can name is still in a region's queue or in the
// history, which hold fewer frames than this together, even at 240 frames a
// second (the rate the history is sized for).
const size_t kFrameWindow = 2 * (size_t(VP_TIME_QUEUE_DEPTH) +
                                 size_t(VP_INTERVAL_MS_MAX + VP_HISTORY_MARGIN_MS) * 240 / 1000);

bool Earlier(const MotionEvent& a, const MotionEvent& b)
{
    if (a.sortKey != b.sortKey)
        return a.sortKey < b.sortKey;
    return a.regionOrder < b.regionOrder;
}

} // namespace

bool EventQueue::Push(MotionEvent&& event)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (queue.size() >= limit) {
        ++dropped;
        return false;
    }
    queue.push_back(std::move(event));
    return true;
}

void EventQueue::CountDropped()
{
    std::lock_guard<std::mutex> lock(mutex);
    ++dropped;
}

std::vector<MotionEvent> EventQueue::TakeAll()
{
    std::vector<MotionEvent> taken;
    {
        std::lock_guard<std::mutex> lock(mutex);
        taken.reserve(queue.size());
        for (MotionEvent& event : queue)
            taken.push_back(std::move(event));
        queue.clear();
    }
    // Regions call back on threads of their own, in no fixed order between
    // them; each region's own events are in order already.
    std::stable_sort(taken.begin(), taken.end(), Earlier);
    return taken;
}

void EventQueue::PutBack(std::vector<MotionEvent>& events, size_t from)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = events.size(); i > from; --i)
        queue.push_front(std::move(events[i - 1]));
}

size_t EventQueue::Size() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return queue.size();
}

uint64_t EventQueue::Dropped() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return dropped;
}

uint64_t EventQueue::TakeUntoldDrops()
{
    std::lock_guard<std::mutex> lock(mutex);
    const uint64_t untold = dropped - told;
    told = dropped;
    return untold;
}

void FrameLog::Note(uint64_t index, int64_t ticks)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (frames.size() >= kFrameWindow)
        frames.pop_front();
    frames.emplace_back(index, ticks);
}

bool FrameLog::Find(int64_t ticks, uint64_t& index, uint64_t& newest) const
{
    std::lock_guard<std::mutex> lock(mutex);
    newest = frames.empty() ? 0 : frames.back().first;
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        if (it->second == ticks) {
            index = it->first;
            return true;
        }
    }
    return false;
}

void FrameLog::Clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    frames.clear();
}

} // namespace kest_python
