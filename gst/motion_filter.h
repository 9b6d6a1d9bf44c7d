// The library side of the kestmotion element: one processor per run of the
// element, its regions from the element's properties, every buffer handed
// over as the YUY2 the library takes, and every callback turned into a bus
// message that names the buffer it concerns.
#ifndef KEST_GST_MOTION_FILTER_H
#define KEST_GST_MOTION_FILTER_H

#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "KestMotionDetect.h"
#include "region_map.h"
#include "region_options.h"

namespace kest_gst {

// How many region properties the element has: one per region slot.
const unsigned kRegionProperties = VP_REGION_SLOTS;

// When the element waits for the library's evaluation before it lets a
// buffer go: kAuto waits unless upstream is live.
enum class WaitMode { kAuto = 0, kAlways = 1, kNever = 2 };

// The times of one buffer, as its messages report them.
struct FrameStamp {
    uint64_t index = 0; // buffers handed over since the element started
    int64_t ticks = 0;  // the library's frame time (100 ns)
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    GstClockTime runningTime = GST_CLOCK_TIME_NONE;
    GstClockTime streamTime = GST_CLOCK_TIME_NONE;
};

class CKestMotionFilter {
public:
    explicit CKestMotionFilter(GstElement* owner);
    ~CKestMotionFilter();
    CKestMotionFilter(const CKestMotionFilter&) = delete;
    CKestMotionFilter& operator=(const CKestMotionFilter&) = delete;

    // Properties, from any thread; region changes reach the library with
    // the next buffer.
    void SetRegionText(unsigned slot, const std::string& text);
    std::string RegionText(unsigned slot) const;
    void SetWaitMode(WaitMode mode);
    WaitMode GetWaitMode() const;

    // READY -> PAUSED and back: the processor lives between the two.
    bool Start();
    void Stop();

    // New caps: a new frame size initialises the processor again.
    bool SetFormat(const GstVideoInfo& info);

    // Whether the next buffer needs to know if upstream is live (after a
    // start or a flush), and the answer.
    bool NeedsLiveness() const { return !livenessKnown; }
    void SetUpstreamLive(bool live);

    // One buffer, mapped for reading. The stamp's ticks are filled in here.
    // GST_FLOW_NOT_NEGOTIATED when the caps could not be set up (an element
    // error was posted then).
    GstFlowReturn Process(const GstVideoFrame& frame, FrameStamp stamp);

    // FLUSH_STOP: the library forgets every frame and queued evaluation.
    void Flush();
    // EOS: every frame evaluated, its messages posted, then the summary.
    void Finish();

    // Called by the library on a region's worker thread.
    void OnCallback(int32_t regionId, int64_t ticks, int32_t state);

private:
    struct Region {
        kest_tool::RegionOptions options;
        std::vector<uint16_t> map;
    };
    struct Tally {
        int32_t id = 0;
        uint64_t events = 0;
        bool motion = false;
    };
    struct Event {
        int32_t regionId = 0;
        bool motion = false;
        size_t slot = 0;
        FrameStamp stamp;
        bool reported = false; // the library told where the blocks failed
        RegionBlockReport blocks = {};
    };

    bool ApplySettings();
    bool BuildRegions(std::vector<Region>& regions, std::string& error) const;
    bool Configure(const std::vector<Region>& wanted, std::string& error);
    int64_t TicksOf(const FrameStamp& stamp);
    bool HandOver(const GstVideoFrame& frame, const FrameStamp& stamp);
    bool WaitForEvaluation();
    void PostPending();
    void PostEvent(const Event& event);
    void PostSummary();
    void Remember(const FrameStamp& stamp);
    bool ReadBlocks(int32_t regionId, RegionBlockReport& report) const;

    GstElement* owner;

    // Properties.
    mutable std::mutex settingsMutex;
    std::string regionTexts[kRegionProperties];
    WaitMode waitMode = WaitMode::kAuto;
    uint64_t settingsVersion = 1;

    // The streaming side (one thread at a time, as GStreamer calls it).
    CKestBaseVideoProcessor* processor = nullptr;
    uint64_t appliedVersion = 0;
    bool configured = false; // the regions of the current caps are set up
    std::vector<Region> applied;
    uint32_t width = 0;
    uint32_t height = 0;
    GstVideoFormat format = GST_VIDEO_FORMAT_UNKNOWN;
    int64_t frameTicks = 0; // nominal frame duration, for buffers without any time
    std::vector<uint8_t> yuy2;
    bool livenessKnown = false;
    bool upstreamLive = false;
    bool waits = false;
    bool lastTicksValid = false;
    int64_t lastTicks = 0;
    uint64_t framesFed = 0;
    uint64_t framesRefused = 0;
    uint64_t waitCount = 0;

    // Shared with the callbacks.
    std::atomic<CKestBaseVideoProcessor*> reportSource{nullptr};
    std::mutex eventMutex;
    std::vector<FrameStamp> stamps; // a ring of the newest buffers' times
    size_t nextStamp = 0;
    size_t remembered = 0;
    std::vector<Tally> tallies; // in region slot order
    std::vector<Event> pending; // held until the buffer is evaluated
    bool deferEvents = false;
    bool accepting = false;
};

} // namespace kest_gst

#endif
