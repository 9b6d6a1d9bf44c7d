// Turns the library's callbacks and the input's losses into JSON lines and
// keeps each region's motion intervals for the summary and the timeline. Callbacks arrive on the
// regions' worker threads; every method is safe to call from any thread.
#ifndef KEST_TOOL_EVENT_LOG_H
#define KEST_TOOL_EVENT_LOG_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "KestMotionDetect.h"
#include "fed_frames.h"
#include "region_report.h"
#include "time_text.h"

namespace kest_tool {

struct MotionInterval {
    uint64_t startFrame = 0;
    int64_t startTime = 0;
    bool open = true;
    uint64_t endFrame = 0;
    int64_t endTime = 0;
};

// The frames from `frame` on had this size.
struct SizeSpan {
    uint64_t frame = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// What the summary says about the input as a whole.
struct InputSummary {
    uint64_t framesFed = 0;
    uint64_t decodeErrors = 0;
    uint64_t corruptPackets = 0;
    uint64_t refusedFrames = 0;
    uint64_t timeGaps = 0;
    uint64_t timeBackwards = 0;
    uint64_t losses = 0;
    int64_t lastTime = 0;
    // Pictures asked for (--snapshots, --timeline): how many were written
    // whole and how many could not be.
    bool pictures = false;
    uint64_t picturesWritten = 0;
    uint64_t picturesFailed = 0;
    // The frame sizes in the order they came, the first kSizesListed of
    // them, and how often the size changed; printed when it did.
    std::vector<SizeSpan> sizes;
    uint64_t sizeChanges = 0;
};

// A stream that keeps changing its size lists its first sizes only.
const size_t kSizesListed = 100;

class EventLog {
public:
    // withWall: event lines carry the wall-clock time of their frame.
    EventLog(std::FILE* out, bool quiet, bool withWall);

    // Registers a region; its index is the context the library hands back.
    uint64_t AddRegion(int32_t regionId);

    // Feeding thread: frame `index` goes to the library with time t, having
    // arrived at wall time unixMicros.
    void NoteFrame(uint64_t index, int64_t t, int64_t unixMicros);

    // One callback: region index (the context), frame time, new state, and
    // for a motion start where the library found it (null when unknown).
    void OnEvent(uint64_t context, int64_t time, int32_t state, const FailingBlocks* blocks);

    // Lines about the input itself ({"stream":...}), in order with events: a
    // live source lost after its last frame at media time `time`, silent
    // for silentTicks when the loss was declared, and restored at media time
    // `time` (the first frame after it) after outageTicks and that many
    // attempts.
    void OnStreamLost(int64_t time, int64_t unixMicros, const std::string& reason,
                      int64_t silentTicks);
    void OnStreamRestored(int64_t time, int64_t unixMicros, uint32_t attempts, int64_t outageTicks);

    // A region in motion that the library started again without a callback
    // (at a new frame size) ends its motion at `frame`: its interval closes
    // there and a still line says why. Nothing for a region that is still.
    void EndMotion(uint64_t context, uint64_t frame, int64_t time, const std::string& reason);

    // From `frame` on the region is (not) watched: it does not fit the frame
    // size. The summary counts the frames it did not watch.
    void SetWatched(uint64_t context, bool watched, uint64_t frame);

    // Buffered: event lines wait for Flush, which prints them in the order of
    // their frames and, for one frame, of their regions. Callbacks of
    // different regions arrive on different threads in no fixed order; a
    // host that knows every time up to a point is evaluated (after a wait)
    // flushes there, and its output is the same from run to run.
    void SetBuffered(bool buffered);
    void Flush();

    // One summary line per region, then one for the input.
    void PrintSummary(const InputSummary& input);

    // The regions' ids and intervals so far, for the timeline.
    std::vector<int32_t> RegionIds();
    std::vector<MotionInterval> IntervalsOf(uint64_t context);

private:
    struct Region {
        int32_t id;
        std::vector<MotionInterval> intervals;
        size_t events = 0;
        bool watched = true;
        uint64_t unwatchedFrom = 0;
        uint64_t framesNotWatched = 0; // before unwatchedFrom
    };
    struct PendingLine {
        uint64_t frame;
        uint64_t context;
        std::string text;
    };
    void PrintLine(const std::string& text);
    void EmitLocked(uint64_t frame, uint64_t context, const std::string& text);

    std::mutex mutex;
    std::FILE* out;
    bool quiet;
    bool withWall;
    std::vector<Region> regions;
    FedFrameWindow frames; // the most recent ones
    bool buffered = false;
    std::vector<PendingLine> pending;

    void FlushLocked();
};

} // namespace kest_tool

#endif
