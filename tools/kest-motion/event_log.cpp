#include "event_log.h"

#include <algorithm>
#include <cinttypes>
#include <ctime>

#include "kest_analysis.h"

namespace kest_tool {

// Every time a callback can report is still queued or in the history, so a
// window of several full queues always holds its frame.
static size_t FrameWindow()
{
    return size_t(kest_analysis::TimeQueueSlots()) * 64;
}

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

std::string FormatWall(int64_t unixMicros)
{
    std::time_t seconds = std::time_t(unixMicros / 1000000);
    int millis = int((unixMicros % 1000000) / 1000);
    std::tm utc = {};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

EventLog::EventLog(std::FILE* output, bool quietOutput, bool wall)
    : out(output), quiet(quietOutput), withWall(wall)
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

void EventLog::NoteFrame(uint64_t index, int64_t t, int64_t unixMicros)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (frames.size() >= FrameWindow())
        frames.pop_front();
    frames.push_back(FrameRecord{index, t, unixMicros});
}

const EventLog::FrameRecord* EventLog::FindFrame(int64_t time) const
{
    // The newest frame with the time: the one the library's lookup finds.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
        if (it->time == time)
            return &*it;
    return nullptr;
}

void EventLog::OnEvent(uint64_t context, int64_t time, int32_t state)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (context >= regions.size())
        return;
    Region& region = regions[context];
    const FrameRecord* frame = FindFrame(time);
    uint64_t index = frame ? frame->index : 0;
    ++region.events;
    if (state != 0) {
        MotionInterval in;
        in.startFrame = index;
        in.startTime = time;
        region.intervals.push_back(in);
    } else if (!region.intervals.empty() && region.intervals.back().open) {
        MotionInterval& last = region.intervals.back();
        last.open = false;
        last.endFrame = index;
        last.endTime = time;
    }
    if (quiet)
        return;
    std::string wall;
    if (withWall && frame)
        wall = ",\"wall\":\"" + FormatWall(frame->unixMicros) + "\"";
    char text[256];
    std::snprintf(text, sizeof text,
                  "{\"region\":%d,\"state\":\"%s\",\"frame\":%" PRIu64
                  ",\"time_ms\":%s,\"context\":%" PRIu64 "%s}\n",
                  region.id, state != 0 ? "motion" : "still", index, FormatMs(time).c_str(),
                  context, wall.c_str());
    if (buffered) {
        pending.push_back(PendingLine{index, context, text});
        return;
    }
    std::fputs(text, out);
    std::fflush(out);
}

void EventLog::SetBuffered(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    FlushLocked();
    buffered = on;
}

void EventLog::Flush()
{
    std::lock_guard<std::mutex> lock(mutex);
    FlushLocked();
}

void EventLog::FlushLocked()
{
    if (pending.empty())
        return;
    std::stable_sort(pending.begin(), pending.end(),
                     [](const PendingLine& a, const PendingLine& b) {
                         return a.frame != b.frame ? a.frame < b.frame : a.context < b.context;
                     });
    for (const PendingLine& line : pending)
        std::fputs(line.text.c_str(), out);
    std::fflush(out);
    pending.clear();
}

void EventLog::PrintLine(const std::string& json)
{
    std::lock_guard<std::mutex> lock(mutex);
    FlushLocked();
    std::fprintf(out, "%s\n", json.c_str());
    std::fflush(out);
}

void EventLog::PrintSummary(const InputSummary& input)
{
    std::lock_guard<std::mutex> lock(mutex);
    FlushLocked();
    for (const Region& region : regions) {
        std::string intervals;
        for (const MotionInterval& in : region.intervals) {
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
                     region.id, input.framesFed, region.events, intervals.c_str());
    }
    std::fprintf(
        out,
        "{\"summary\":{\"input\":{\"frames_fed\":%" PRIu64 ",\"end_ms\":%s"
        ",\"decode_errors\":%" PRIu64 ",\"corrupt_packets\":%" PRIu64 ",\"refused_frames\":%" PRIu64
        ",\"time_gaps\":%" PRIu64 ",\"time_backwards\":%" PRIu64 ",\"losses\":%" PRIu64 "}}}\n",
        input.framesFed, FormatMs(input.lastTime).c_str(), input.decodeErrors, input.corruptPackets,
        input.refusedFrames, input.timeGaps, input.timeBackwards, input.losses);
    std::fflush(out);
}

std::vector<int32_t> EventLog::RegionIds()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int32_t> ids;
    for (const Region& r : regions)
        ids.push_back(r.id);
    return ids;
}

std::vector<MotionInterval> EventLog::IntervalsOf(uint64_t context)
{
    std::lock_guard<std::mutex> lock(mutex);
    return context < regions.size() ? regions[context].intervals : std::vector<MotionInterval>();
}

} // namespace kest_tool
