/*
 * Collects motion events from several threads under one mutex, keeps them as intervals per region
 * and writes them as JSON lines. NoteFrame has to run before an event with that time arrives,
 * because OnEvent finds the frame number by its time. A region's context is its index in the
 * region list, which only grows. Event lines go through EmitLocked, which prints them at once or
 * holds them for a sorted flush; stream and summary lines flush the held ones first. Methods
 * ending in Locked expect the caller to hold the mutex.
 */
#include "event_log.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kest_tool {

// Every time a callback can report is still queued or in the history, so a
// window of several full queues always holds its frame.
static size_t FrameWindow()
{
    return size_t(VP_TIME_QUEUE_DEPTH) * 64;
}

namespace {

// The lines are JSON documents, key order kept. Times are exact decimals
// of milliseconds, which no double holds for every tick count and which
// the library prints through Grisu2, not always in the shortest form
// (597937.6299 becomes 597937.6299000001): a document holds a number's exact
// text as a binary value of its own subtype, which JSON has no use for, and
// Text writes that text as it is and everything else through the library.
using Json = nlohmann::ordered_json;

const uint8_t kNumberText = 0x4E;

Json Milliseconds(int64_t ticks)
{
    const std::string text = FormatMs(ticks);
    return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kNumberText);
}

// Walks objects and arrays itself instead of dumping the root, since a number's text may sit at
// any depth. A time_ms held as the text 40.5 comes out as "time_ms":40.5, without quotes.
void AppendText(const Json& value, std::string& out)
{
    if (value.is_object()) {
        out += '{';
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin())
                out += ',';
            // As a JSON string value the key gets its quotes and escapes from the library.
            AppendText(Json(it.key()), out);
            out += ':';
            AppendText(it.value(), out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin())
                out += ',';
            AppendText(*it, out);
        }
        out += ']';
    } else if (value.is_binary() && value.get_binary().subtype() == kNumberText) {
        const Json::binary_t& text = value.get_binary();
        out.append(text.begin(), text.end());
    } else {
        // Text that is not UTF-8 (a stream's error message) is kept readable.
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

std::string Text(const Json& value)
{
    std::string out;
    AppendText(value, out);
    return out;
}

} // namespace

EventLog::EventLog(std::FILE* output, bool quietOutput, bool wall)
    : out(output), quiet(quietOutput), withWall(wall), frames(FrameWindow())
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
    FedFrame frame;
    frame.index = index;
    frame.time = t;
    frame.unixMicros = unixMicros;
    frames.Note(frame);
}

// {"failing":N,"rect":"C0:R0:C1:R1","complete":true}
static Json BlocksField(const FailingBlocks& blocks)
{
    Json field;
    field["failing"] = blocks.failing;
    // With no failing block there is no rectangle to report, so the field is null.
    field["rect"] = blocks.failing ? Json(RectText(blocks.box)) : Json(nullptr);
    field["complete"] = blocks.complete;
    return field;
}

// A non-zero state opens an interval and zero closes the last one if it is open. Zero with nothing
// open changes no interval, but is still counted and logged.
void EventLog::OnEvent(uint64_t context, int64_t time, int32_t state, const FailingBlocks* blocks)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (context >= regions.size())
        return;
    Region& region = regions[context];
    const FedFrame* frame = frames.Find(time);
    // A time the window does not hold is logged as frame 0, and its line carries no wall time.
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
    // Quiet drops event lines only: the count and the interval are already updated, so the summary
    // stays complete.
    if (quiet)
        return;
    Json line;
    line["region"] = region.id;
    line["state"] = state != 0 ? "motion" : "still";
    line["frame"] = index;
    line["time_ms"] = Milliseconds(time);
    line["context"] = context;
    if (blocks)
        line["blocks"] = BlocksField(*blocks);
    if (withWall && frame)
        line["wall"] = FormatWall(frame->unixMicros);
    EmitLocked(index, context, Text(line) + "\n");
}

// The text must bring its own newline, unlike PrintLine's. The frame and context serve only as
// sort keys while lines are held.
void EventLog::EmitLocked(uint64_t frame, uint64_t context, const std::string& text)
{
    if (buffered) {
        pending.push_back(PendingLine{frame, context, text});
        return;
    }
    std::fputs(text.c_str(), out);
    std::fflush(out);
}

// The events count stays as it is, since no callback came. Once the interval is closed here, a
// later still callback leaves its end alone.
void EventLog::EndMotion(uint64_t context, uint64_t frame, int64_t time, const std::string& reason)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (context >= regions.size())
        return;
    Region& region = regions[context];
    if (region.intervals.empty() || !region.intervals.back().open)
        return;
    MotionInterval& last = region.intervals.back();
    last.open = false;
    last.endFrame = frame;
    last.endTime = time;
    if (quiet)
        return;
    Json line;
    line["region"] = region.id;
    line["state"] = "still";
    line["frame"] = frame;
    line["time_ms"] = Milliseconds(time);
    line["context"] = context;
    line["reason"] = reason;
    EmitLocked(frame, context, Text(line) + "\n");
}

void EventLog::SetWatched(uint64_t context, bool watched, uint64_t frame)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A repeated call with the same state stops here; otherwise a second "not watched" would move
    // unwatchedFrom forward and lose the frames counted so far.
    if (context >= regions.size() || regions[context].watched == watched)
        return;
    Region& region = regions[context];
    region.watched = watched;
    // Unwatched from frame 100 and watched again from 160 adds 60; frame 160 itself is watched.
    if (watched)
        region.framesNotWatched += frame - region.unwatchedFrom;
    else
        region.unwatchedFrom = frame;
}

// Held lines are printed on a switch in either direction, so turning buffering off leaves none
// behind.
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
    // Lines for frame 12 region 1, frame 10 region 0 and frame 12 region 0 print as 10/0, 12/0,
    // 12/1. The sort is stable, so two lines of one region at one frame keep their order of
    // arrival.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const PendingLine& a, const PendingLine& b) {
                         return a.frame != b.frame ? a.frame < b.frame : a.context < b.context;
                     });
    for (const PendingLine& line : pending)
        std::fputs(line.text.c_str(), out);
    std::fflush(out);
    pending.clear();
}

void EventLog::OnStreamLost(int64_t time, int64_t unixMicros, const std::string& reason,
                            int64_t silentTicks)
{
    Json line;
    line["stream"] = "lost";
    line["time_ms"] = Milliseconds(time);
    line["wall"] = FormatWall(unixMicros);
    line["reason"] = reason;
    line["silent_ms"] = Milliseconds(silentTicks);
    PrintLine(Text(line));
}

void EventLog::OnStreamRestored(int64_t time, int64_t unixMicros, uint32_t attempts,
                                int64_t outageTicks)
{
    Json line;
    line["stream"] = "restored";
    line["time_ms"] = Milliseconds(time);
    line["wall"] = FormatWall(unixMicros);
    line["attempts"] = attempts;
    line["outage_ms"] = Milliseconds(outageTicks);
    PrintLine(Text(line));
}

// Takes the mutex itself, and std::mutex is not recursive, so a method that already holds it must
// not call this. Held event lines go out first, which keeps a stream line behind the events logged
// before it.
void EventLog::PrintLine(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    FlushLocked();
    std::fprintf(out, "%s\n", text.c_str());
    std::fflush(out);
}

static Json IntervalField(const MotionInterval& in)
{
    Json field;
    field["start_frame"] = in.startFrame;
    field["start_ms"] = Milliseconds(in.startTime);
    // Motion still going on when the summary is printed has no end, shown as null.
    field["end_frame"] = in.open ? Json(nullptr) : Json(in.endFrame);
    field["end_ms"] = in.open ? Json(nullptr) : Milliseconds(in.endTime);
    return field;
}

static Json InputField(const InputSummary& input)
{
    Json field;
    field["frames_fed"] = input.framesFed;
    field["end_ms"] = Milliseconds(input.lastTime);
    field["decode_errors"] = input.decodeErrors;
    field["corrupt_packets"] = input.corruptPackets;
    field["refused_frames"] = input.refusedFrames;
    field["time_gaps"] = input.timeGaps;
    field["time_backwards"] = input.timeBackwards;
    field["losses"] = input.losses;
    if (input.sizeChanges != 0) {
        field["size_changes"] = input.sizeChanges;
        field["sizes"] = Json::array();
        for (const SizeSpan& span : input.sizes)
            field["sizes"].push_back(
                Json{{"frame", span.frame},
                     {"size", std::to_string(span.width) + "x" + std::to_string(span.height)}});
    }
    // The counts appear only when pictures were asked for, so a printed zero differs from not
    // asked.
    if (input.pictures) {
        field["pictures_written"] = input.picturesWritten;
        field["pictures_failed"] = input.picturesFailed;
    }
    return field;
}

void EventLog::PrintSummary(const InputSummary& input)
{
    std::lock_guard<std::mutex> lock(mutex);
    FlushLocked();
    for (const Region& region : regions) {
        Json summary;
        summary["region"] = region.id;
        summary["frames_fed"] = input.framesFed;
        summary["events"] = region.events;
        summary["motion_intervals"] = Json::array();
        for (const MotionInterval& in : region.intervals)
            summary["motion_intervals"].push_back(IntervalField(in));
        // A region still unwatched at the end has its last stretch added here: unwatched from 160
        // with 200 frames fed adds 40. The comparison keeps the unsigned subtraction from wrapping
        // when fewer frames were fed than unwatchedFrom.
        const uint64_t notWatched =
            region.framesNotWatched + (region.watched || input.framesFed < region.unwatchedFrom
                                           ? 0
                                           : input.framesFed - region.unwatchedFrom);
        if (notWatched != 0)
            summary["frames_not_watched"] = notWatched;
        std::fprintf(out, "%s\n", Text(Json{{"summary", summary}}).c_str());
    }
    std::fprintf(out, "%s\n", Text(Json{{"summary", {{"input", InputField(input)}}}}).c_str());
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

// Returns a copy, so the caller can read it while callbacks go on changing the list; an unknown
// context gives an empty one.
std::vector<MotionInterval> EventLog::IntervalsOf(uint64_t context)
{
    std::lock_guard<std::mutex> lock(mutex);
    return context < regions.size() ? regions[context].intervals : std::vector<MotionInterval>();
}

} // namespace kest_tool
