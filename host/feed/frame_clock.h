// Frame times of raw input: frame i at i / fps, exactly, in the library's
// 100-ns ticks.
#ifndef KEST_TOOL_FRAME_CLOCK_H
#define KEST_TOOL_FRAME_CLOCK_H

#include <cstdint>

#include "kest_feed.h"

namespace kest_tool {

class FrameClock {
public:
    // num / den frames per second.
    FrameClock(int64_t num, int64_t den) : rateNum(num), rateDen(den) {}

    // Rounded to the nearest tick where 1 / fps is not a whole number of them.
    int64_t TimeOf(uint64_t index) const
    {
        int64_t t = 0;
        KestTicksFromRational(int64_t(index), rateDen, rateNum, &t);
        return t;
    }

private:
    int64_t rateNum;
    int64_t rateDen;
};

} // namespace kest_tool

#endif
