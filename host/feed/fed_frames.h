// The frames a host has handed to the library, by the time it gave each. A
// callback names its frame by time alone; the host finds the frame here (its
// number, its arrival, its stream's own time stamp), the newest with that
// time, which is the one the library's own lookup finds. Keeps the last
// `capacity` frames: a host keeps at least every frame the library may still
// report (a full queue of them, and its history). Not synchronised.
#ifndef KEST_FEED_FED_FRAMES_H
#define KEST_FEED_FED_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <deque>

namespace kest_tool {

struct FedFrame {
    uint64_t index = 0;     // the host's count of frames handed over
    int64_t time = 0;       // the library time it was given
    int64_t unixMicros = 0; // when it arrived
    int64_t pts = 0;        // its stream's time stamp, where it has one
};

class FedFrameWindow {
public:
    explicit FedFrameWindow(size_t capacity) : capacity(capacity ? capacity : 1) {}

    void Note(const FedFrame& frame)
    {
        if (frames.size() >= capacity)
            frames.pop_front();
        frames.push_back(frame);
    }

    // The newest frame given `time`, or null when none is kept.
    const FedFrame* Find(int64_t time) const
    {
        for (auto it = frames.rbegin(); it != frames.rend(); ++it)
            if (it->time == time)
                return &*it;
        return nullptr;
    }

    // The newest frame handed over, or null before the first.
    const FedFrame* Newest() const { return frames.empty() ? nullptr : &frames.back(); }

private:
    size_t capacity;
    std::deque<FedFrame> frames;
};

} // namespace kest_tool

#endif
