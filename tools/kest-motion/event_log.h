// Turns the library's callbacks into JSON lines and keeps each region's
// motion intervals for the summary. Callbacks arrive on the regions' worker
// threads; every method is safe to call from any thread.
#ifndef KEST_TOOL_EVENT_LOG_H
#define KEST_TOOL_EVENT_LOG_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "frame_clock.h"

namespace kest_tool {

// Milliseconds of a tick count, exact: "1240" or "1240.5".
std::string FormatMs(int64_t ticks);

class EventLog {
public:
    EventLog(std::FILE* out, const FrameClock& clock, bool quiet);

    // Registers a region; its index is the context the library hands back.
    uint64_t AddRegion(int32_t regionId);

    // One callback: region index (the context), frame time, new state.
    void OnEvent(uint64_t context, int64_t time, int32_t state);

    // One summary line per region.
    void PrintSummary(uint64_t framesFed);

    // Events seen so far for a region (for progress and checks).
    size_t EventCount(uint64_t context);

private:
    struct Interval {
        uint64_t startFrame;
        int64_t startTime;
        bool open;
        uint64_t endFrame;
        int64_t endTime;
    };
    struct Region {
        int32_t id;
        std::vector<Interval> intervals;
        size_t events = 0;
    };

    void Record(Region& region, uint64_t frame, int64_t time, int32_t state);
    void PrintEvent(const Region& region, uint64_t context, uint64_t frame, int64_t time,
                    int32_t state);

    std::mutex mutex;
    std::FILE* out;
    FrameClock clock;
    bool quiet;
    std::vector<Region> regions;
};

} // namespace kest_tool

#endif
