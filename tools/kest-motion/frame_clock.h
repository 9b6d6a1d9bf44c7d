// Frame times from frame indices at a fixed rate, and back.
#ifndef KEST_TOOL_FRAME_CLOCK_H
#define KEST_TOOL_FRAME_CLOCK_H

#include <cmath>
#include <cstdint>

namespace kest_tool {

const int64_t kTicksPerSecond = 10000000; // the library's 100-ns ticks
const int64_t kTicksPerMs = 10000;

class FrameClock {
public:
    explicit FrameClock(double framesPerSecond) : fps(framesPerSecond) {}

    int64_t TimeOf(uint64_t index) const
    {
        return static_cast<int64_t>(
            std::llround(static_cast<double>(index) * kTicksPerSecond / fps));
    }

    // The index whose time is t; times between frames give the frame before.
    uint64_t IndexOf(int64_t t) const
    {
        if (t <= 0)
            return 0;
        double guess = std::floor(static_cast<double>(t) * fps / kTicksPerSecond);
        uint64_t index = static_cast<uint64_t>(guess);
        while (index > 0 && TimeOf(index) > t)
            --index;
        while (TimeOf(index + 1) <= t)
            ++index;
        return index;
    }

    double FramesPerSecond() const { return fps; }

private:
    double fps;
};

} // namespace kest_tool

#endif
