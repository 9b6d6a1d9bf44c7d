#include "event_log.h"

#include <cinttypes>

namespace kest_tool {

std::string FormatMs(int64_t ticks)
{
    bool negative = ticks < 0;
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(ticks) : static_cast<uint64_t>(ticks);
    uint64_t whole = magnitude / kTicksPerMs;
    uint64_t fraction = magnitude % kTicksPerMs;
    std::string text = (negative ? "-" : "") + std::to_string(whole);
    if (fraction != 0) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04" PRIu64, fraction);
        std::string f(digits);
        while (!f.empty() && f.back() == '0')
            f.pop_back();
        text += "." + f;
    }
    return text;
}

EventLog::EventLog(std::FILE* output, const FrameClock& frameClock, bool quietOutput)
    : out(output), clock(frameClock), quiet(quietOutput)
{
}

uint64_t EventLog::AddRegion(int32_t regionId)
{
    std::lock_guard<std::mutex> lock(mutex);
    Region region;
    region.id = regionId;
    regions.push_back(region);
    return regions.size() - 1;
}

void EventLog::OnEvent(uint64_t context, int64_t time, int32_t state)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (context >= regions.size())
        return;
    Region& region = regions[context];
    uint64_t frame = clock.IndexOf(time);
    Record(region, frame, time, state);
    if (!quiet)
        PrintEvent(region, context, frame, time, state);
}

void EventLog::Record(Region& region, uint64_t frame, int64_t time, int32_t state)
{
    ++region.events;
    if (state != 0) {
        region.intervals.push_back(Interval{frame, time, true, 0, 0});
    } else if (!region.intervals.empty() && region.intervals.back().open) {
        Interval& last = region.intervals.back();
        last.open = false;
        last.endFrame = frame;
        last.endTime = time;
    }
}

void EventLog::PrintEvent(const Region& region, uint64_t context, uint64_t frame, int64_t time,
                          int32_t state)
{
    std::fprintf(out,
                 "{\"region\":%d,\"state\":\"%s\",\"frame\":%" PRIu64
                 ",\"time_ms\":%s,\"context\":%" PRIu64 "}\n",
                 region.id, state != 0 ? "motion" : "still", frame, FormatMs(time).c_str(),
                 context);
    std::fflush(out);
}

void EventLog::PrintSummary(uint64_t framesFed)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (const Region& region : regions) {
        std::string intervals;
        for (const Interval& in : region.intervals) {
            if (!intervals.empty())
                intervals += ",";
            intervals += "{\"start_frame\":" + std::to_string(in.startFrame) +
                         ",\"start_ms\":" + FormatMs(in.startTime);
            if (in.open) {
                intervals += ",\"end_frame\":null,\"end_ms\":null}";
            } else {
                intervals += ",\"end_frame\":" + std::to_string(in.endFrame) +
                             ",\"end_ms\":" + FormatMs(in.endTime) + "}";
            }
        }
        std::fprintf(out,
                     "{\"summary\":{\"region\":%d,\"frames_fed\":%" PRIu64
                     ",\"events\":%zu,\"motion_intervals\":[%s]}}\n",
                     region.id, framesFed, region.events, intervals.c_str());
    }
    std::fflush(out);
}

size_t EventLog::EventCount(uint64_t context)
{
    std::lock_guard<std::mutex> lock(mutex);
    return context < regions.size() ? regions[context].events : 0;
}

} // namespace kest_tool
