/*
 * Feeds mapped video buffers to a motion detection processor and turns the state changes it calls
 * back with into element messages on the bus. Start creates the processor, SetFormat sizes it and
 * applies the regions, and Process then stamps, remembers and hands over one buffer at a time. The
 * library's callbacks arrive on worker threads and find their buffer again through its time in
 * ticks. settingsMutex guards the property values, eventMutex the stamps, tallies and held events,
 * and no method holds both at once. Finish posts a closing summary, and Stop ends the processor
 * before the object goes away.
 */
#include "motion_filter.h"

#include <algorithm>

#include "kest_feed.h"

namespace kest_gst {
namespace {

// Buffers whose times a late callback may still name: a region's queue and
// the history hold fewer.
const size_t kRememberedFrames = 512;

// A wait that has not finished by then is asked again; the library always
// finishes its queues.
const uint32_t kWaitSliceMs = 1000;

// The context is the filter's own address, which Configure passes with each region, so the filter
// must outlive its processor.
void MotionCallbackEntry(int32_t regionId, FrameTime time, int32_t state, uint64_t context)
{
    reinterpret_cast<CKestMotionFilter*>(static_cast<uintptr_t>(context))
        ->OnCallback(regionId, time, state);
}

// The region parser names the tool's option; the element names its property.
std::string PropertyMessage(unsigned slot, const std::string& error)
{
    // Slots count from 0 and properties from 1: for slot 0, the error "--region: bad id" becomes
    // "region1: bad id".
    const std::string toolPrefix = "--region: ";
    std::string name = "region" + std::to_string(slot + 1) + ": ";
    if (error.compare(0, toolPrefix.size(), toolPrefix) == 0)
        return name + error.substr(toolPrefix.size());
    return name + error;
}

// A map's entries are compared as well as its text: a map file may change.
bool SameRegion(const kest_tool::RegionOptions& a, const std::vector<uint16_t>& aMap,
                const kest_tool::RegionOptions& b, const std::vector<uint16_t>& bMap)
{
    return a.text == b.text && aMap == bMap;
}

// Converts nanoseconds to 100 ns ticks, so 40,000,000 becomes 400,000. An unset time, or one that
// the signed 64-bit argument cannot hold, returns false so that the caller can try another source.
bool TimeAsTicks(GstClockTime time, int64_t& ticks)
{
    if (!GST_CLOCK_TIME_IS_VALID(time) || time > GstClockTime(INT64_MAX))
        return false;
    return KestTicksFromRational(static_cast<int64_t>(time), 1, GST_SECOND, &ticks);
}

// The caller owns the returned structure. Values pass through varargs, so each must have exactly
// the width its G_TYPE names, and the null ends the list.
GstStructure* RegionSummary(int32_t id, uint64_t events, bool motion)
{
    return gst_structure_new("region", "id", G_TYPE_INT, id, "events", G_TYPE_UINT64, events,
                             "motion", G_TYPE_BOOLEAN, motion ? TRUE : FALSE, nullptr);
}

} // namespace

CKestMotionFilter::CKestMotionFilter(GstElement* element) : owner(element) {}

CKestMotionFilter::~CKestMotionFilter()
{
    // The processor's workers call into this object, so they have to be finished before its
    // members are destroyed.
    Stop();
}

void CKestMotionFilter::SetRegionText(unsigned slot, const std::string& text)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    if (slot < kRegionProperties && regionTexts[slot] != text) {
        regionTexts[slot] = text;
        // Only a real change moves the version on, so setting the same text again does not make
        // ApplySettings rebuild the regions.
        ++settingsVersion;
    }
}

std::string CKestMotionFilter::RegionText(unsigned slot) const
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return slot < kRegionProperties ? regionTexts[slot] : std::string();
}

void CKestMotionFilter::SetWaitMode(WaitMode mode)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    // The mode has no version: Process reads it afresh for each buffer.
    waitMode = mode;
}

WaitMode CKestMotionFilter::GetWaitMode() const
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return waitMode;
}

bool CKestMotionFilter::Start()
{
    // A second Start without a Stop must not leak the first processor or carry its counters over.
    Stop();
    processor = CreateVideoProcessor();
    if (!processor) {
        GST_ELEMENT_ERROR(owner, RESOURCE, FAILED, ("The motion detector could not be created"),
                          ("CreateVideoProcessor returned null (out of memory)"));
        return false;
    }
    reportSource.store(processor);
    std::lock_guard<std::mutex> lock(eventMutex);
    // Fresh stamps, so that a callback of this run cannot match a buffer of the run before.
    stamps.assign(kRememberedFrames, FrameStamp());
    nextStamp = 0;
    remembered = 0;
    tallies.clear();
    pending.clear();
    // Agrees with the waits that Stop left false; the first buffer that has to wait then switches
    // both.
    deferEvents = false;
    accepting = true;
    return true;
}

void CKestMotionFilter::Stop()
{
    {
        // The lock is given up again before the delete. A worker inside OnCallback may be waiting
        // for it, and a delete that waits for that worker while holding the lock would never
        // return.
        std::lock_guard<std::mutex> lock(eventMutex);
        accepting = false;
        pending.clear();
    }
    // Deleting waits for the workers; what they still report is dropped.
    delete processor;
    processor = nullptr;
    reportSource.store(nullptr);
    applied.clear();
    // settingsVersion starts at 1 and only grows, so 0 never matches it and the next ApplySettings
    // has to set the regions up.
    appliedVersion = 0;
    configured = false;
    width = 0;
    height = 0;
    format = GST_VIDEO_FORMAT_UNKNOWN;
    livenessKnown = false;
    upstreamLive = false;
    waits = false;
    lastTicksValid = false;
    framesFed = 0;
    framesRefused = 0;
    waitCount = 0;
}

bool CKestMotionFilter::SetFormat(const GstVideoInfo& info)
{
    if (!processor)
        return false;
    // YUY2 stores pixels in pairs, four bytes for two, so an odd width loses its last column: 641
    // becomes 640.
    uint32_t newWidth = uint32_t(GST_VIDEO_INFO_WIDTH(&info)) & ~1u;
    uint32_t newHeight = uint32_t(GST_VIDEO_INFO_HEIGHT(&info));
    format = GST_VIDEO_INFO_FORMAT(&info);
    // Stays 0 when the caps give no frame rate; TicksOf then steps by a single tick.
    frameTicks = 0;
    if (GST_VIDEO_INFO_FPS_N(&info) > 0 && GST_VIDEO_INFO_FPS_D(&info) > 0)
        KestTicksFromRational(1, GST_VIDEO_INFO_FPS_D(&info), GST_VIDEO_INFO_FPS_N(&info),
                              &frameTicks);
    // Two bytes a pixel, 614,400 for 640x480, filled with 128, the neutral chroma value. This
    // comes before the early return because the format can change from YUY2 to another while the
    // size stays the same.
    if (format != GST_VIDEO_FORMAT_YUY2)
        yuy2.assign(size_t(newWidth) * 2 * newHeight, 128);
    // With the size unchanged, the regions and their state carry on. After a failed setup
    // configured is false, so the same size is tried again.
    if (newWidth == width && newHeight == height && configured)
        return true;
    // A new size: the processor starts again with no region and no history.
    width = newWidth;
    height = newHeight;
    processor->Initialize(width, height);
    // Were the old regions still listed here, Configure would take them for unchanged and not send
    // them to the processor again.
    applied.clear();
    appliedVersion = 0;
    configured = ApplySettings();
    return configured;
}

void CKestMotionFilter::SetUpstreamLive(bool live)
{
    upstreamLive = live;
    livenessKnown = true;
}

bool CKestMotionFilter::BuildRegions(std::vector<Region>& regions, std::string& error) const
{
    std::string texts[kRegionProperties];
    {
        // The texts are copied so that parsing and map building run without the lock and do not
        // hold up a property setter.
        std::lock_guard<std::mutex> lock(settingsMutex);
        std::copy(regionTexts, regionTexts + kRegionProperties, texts);
    }
    std::vector<kest_tool::RegionOptions> list;
    for (unsigned slot = 0; slot < kRegionProperties; ++slot) {
        // Unset slots leave no gap: with only region1 and region3 set, the list has entries 0 and
        // 1. Tallies, and so the order of events, follow these positions.
        if (texts[slot].empty())
            continue;
        kest_tool::RegionOptions region;
        if (!kest_tool::ParseRegion(texts[slot], region, error)) {
            error = PropertyMessage(slot, error);
            return false;
        }
        list.push_back(region);
    }
    if (list.empty())
        list.push_back(kest_tool::DefaultRegion());
    if (!kest_tool::CheckRegions(list, error))
        return false;
    regions.clear();
    for (const kest_tool::RegionOptions& options : list) {
        Region region;
        region.options = options;
        // The map is built for the current frame size, so width and height must be set before this
        // runs.
        if (!kest_tool::BuildSensitivityMap(options, width, height, region.map, error))
            return false;
        regions.push_back(std::move(region));
    }
    return true;
}

// Removals first, so that a region that takes another's slot finds it free;
// an unchanged region keeps its state, a changed one starts again as still.
// A region's detection options (VP_PARAM_REGION_OPTIONS) follow its record;
// a library without them keeps the contract for every region, with a
// warning.
bool CKestMotionFilter::Configure(const std::vector<Region>& wanted, std::string& error)
{
    uint64_t context = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));
    for (const Region& old : applied) {
        // A region that only changed its text keeps its id, so it is not removed here but set up
        // again below.
        bool kept = std::any_of(wanted.begin(), wanted.end(),
                                [&](const Region& w) { return w.options.id == old.options.id; });
        if (kept)
            continue;
        MotionRegionConfig removal =
            kest_tool::RegionConfig(old.options, {}, &MotionCallbackEntry, context);
        removal.enable = 0;
        processor->SetParam(VP_PARAM_MOTION_REGION, &removal);
    }
    std::vector<bool> restarted;
    bool withoutOptions = false;
    for (const Region& region : wanted) {
        auto same = std::find_if(applied.begin(), applied.end(), [&](const Region& a) {
            return SameRegion(a.options, a.map, region.options, region.map);
        });
        // One entry for each wanted region, at the same index, which the tallies below rely on.
        restarted.push_back(same == applied.end());
        if (same != applied.end())
            continue;
        const kest_tool::RegionSetup setup = kest_tool::SetUpRegion(
            *processor, region.options, region.map, &MotionCallbackEntry, context);
        const std::string name = "region id=" + std::to_string(region.options.id);
        if (setup.regionResult != S_OK) {
            error = "the library refused " + name + " (result " +
                    std::to_string(setup.regionResult) + ")";
            // Some regions may already have been changed by now. With none recorded as applied,
            // the next setup sends every wanted region.
            applied.clear();
            return false;
        }
        if (setup.optionsAsked && setup.optionsResult != S_OK && setup.optionsResult != S_FALSE) {
            error = "the library refused the detection options of " + name + " (result " +
                    std::to_string(setup.optionsResult) + ")";
            applied.clear();
            return false;
        }
        // S_FALSE is no failure. It is gathered over the loop so that one warning covers all
        // regions.
        withoutOptions |= setup.optionsAsked && setup.optionsResult == S_FALSE;
    }
    if (withoutOptions)
        GST_ELEMENT_WARNING(owner, RESOURCE, SETTINGS, ("Detection options not available"),
                            ("this library has no detection options (it answers 1 to "
                             "VP_PARAM_REGION_OPTIONS): every region decides by its contract"));
    applied = wanted;
    std::lock_guard<std::mutex> lock(eventMutex);
    // Callbacks update the tallies from worker threads, so they are replaced under the lock. Event
    // counts carry over by id: a region with 5 events and motion whose text changes keeps the 5
    // but starts as still.
    std::vector<Tally> next;
    for (size_t i = 0; i < wanted.size(); ++i) {
        Tally tally;
        tally.id = wanted[i].options.id;
        for (const Tally& old : tallies) {
            if (old.id == tally.id) {
                tally.events = old.events;
                tally.motion = old.motion && !restarted[i];
            }
        }
        next.push_back(tally);
    }
    tallies = next;
    return true;
}

// Settings reach the library here, before a buffer. The first setup after
// new caps must succeed; a bad change while running is reported and the
// regions stay as they were.
bool CKestMotionFilter::ApplySettings()
{
    uint64_t version;
    {
        // The version is read before the texts. A property set in between leaves settingsVersion
        // ahead of this value, so the next buffer applies the settings again and no change is
        // lost.
        std::lock_guard<std::mutex> lock(settingsMutex);
        version = settingsVersion;
    }
    if (version == appliedVersion)
        return true;
    bool first = appliedVersion == 0;
    // Recorded before the attempt, so a bad setting is reported once and not with every buffer.
    appliedVersion = version;
    std::vector<Region> wanted;
    std::string error;
    if (BuildRegions(wanted, error) && Configure(wanted, error))
        return true;
    if (first) {
        GST_ELEMENT_ERROR(owner, RESOURCE, SETTINGS, ("Invalid motion regions"),
                          ("%s", error.c_str()));
        return false;
    }
    GST_ELEMENT_WARNING(owner, RESOURCE, SETTINGS, ("Motion regions not changed"),
                        ("%s", error.c_str()));
    return true;
}

int64_t CKestMotionFilter::TicksOf(const FrameStamp& stamp)
{
    int64_t ticks = 0;
    // The buffer's own time comes first, then its running time, then a step from the last ticks:
    // at 25 fps, 800,000 is followed by 1,200,000. The step is at least 1, and without earlier
    // ticks the count starts at 0. Each call moves lastTicks, so call it once per buffer.
    if (!TimeAsTicks(stamp.pts, ticks) && !TimeAsTicks(stamp.runningTime, ticks))
        ticks = lastTicksValid ? KestWrappingAdd(lastTicks, std::max<int64_t>(frameTicks, 1)) : 0;
    lastTicks = ticks;
    lastTicksValid = true;
    return ticks;
}

void CKestMotionFilter::Remember(const FrameStamp& stamp)
{
    std::lock_guard<std::mutex> lock(eventMutex);
    stamps[nextStamp] = stamp;
    nextStamp = (nextStamp + 1) % stamps.size();
    ++remembered;
}

bool CKestMotionFilter::HandOver(const GstVideoFrame& frame, const FrameStamp& stamp)
{
    const uint8_t* plane = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    const uint8_t* data = nullptr;
    uint64_t length = 0;
    uint32_t pitch = 0;
    if (format == GST_VIDEO_FORMAT_YUY2) {
        const uint8_t* mapped = static_cast<const uint8_t*>(frame.map[0].data);
        data = plane;
        // The bytes from the plane's first one to the end of the mapping: a plane 1,280 bytes into
        // a mapping of 614,400 has 613,120.
        length = frame.map[0].size - size_t(plane - mapped);
        // A plain cast would turn a stride of -1280 into a pitch of 4,294,966,016.
        pitch = stride > 0 ? uint32_t(stride) : 0;
    } else {
        // Each row is read for width luma bytes, so a shorter stride, negative ones included,
        // refuses the buffer.
        if (stride < int(width))
            return false;
        KestLumaToYuy2(plane, stride, width, height, yuy2.data(), 2 * width);
        data = yuy2.data();
        length = yuy2.size();
        pitch = 2 * width;
    }
    FrameTime time = stamp.ticks;
    // The time goes in ahead of its frame; OnCallback looks for the same ticks among the
    // remembered stamps.
    processor->SetParam(VP_PARAM_FRAME_TIME, &time);
    return processor->ProcessFrame(data, length, pitch) == S_OK;
}

GstFlowReturn CKestMotionFilter::Process(const GstVideoFrame& frame, FrameStamp stamp)
{
    // Passthrough lets buffers through even when the caps were refused.
    if (!processor || !configured)
        return GST_FLOW_NOT_NEGOTIATED;
    // The result can be ignored: once configured, a bad change only posts a warning and the call
    // returns true.
    ApplySettings();
    bool wait = false;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        wait = waitMode == WaitMode::kAlways || (waitMode == WaitMode::kAuto && !upstreamLive);
    }
    if (wait != waits) {
        // Events held for a buffer are posted before the mode changes.
        PostPending();
        waits = wait;
        std::lock_guard<std::mutex> lock(eventMutex);
        deferEvents = wait;
    }
    // Refused buffers count too: after 10 fed and 2 refused, the next index is 12.
    stamp.index = framesFed + framesRefused;
    stamp.ticks = TicksOf(stamp);
    // Before the handover, because a worker may call back about this frame before HandOver
    // returns.
    Remember(stamp);
    if (HandOver(frame, stamp))
        ++framesFed;
    else
        ++framesRefused;
    if (waits) {
        if (WaitForEvaluation())
            ++waitCount;
        // Runs even when the wait failed, so that events already held do not stay behind this
        // buffer.
        PostPending();
    }
    return GST_FLOW_OK;
}

bool CKestMotionFilter::WaitForEvaluation()
{
    EvaluationWait wait = {sizeof(EvaluationWait), kWaitSliceMs};
    for (;;) {
        int32_t result = processor->SetParam(VP_PARAM_WAIT_FOR_EVALUATION, &wait);
        if (result == S_OK)
            return true;
        // Only a timeout is asked again; repeating any other failure could loop forever.
        if (result != VP_E_TIMEOUT)
            return false;
    }
}

void CKestMotionFilter::Flush()
{
    if (processor)
        processor->Reset();
    // Liveness is asked again and untimed buffers count from 0 again, but tallies and frame
    // counters stay, so the summary covers the time before the flush too.
    livenessKnown = false;
    lastTicksValid = false;
    // Taken only after Reset, so events stored up to that point are dropped as well.
    std::lock_guard<std::mutex> lock(eventMutex);
    pending.clear();
}

void CKestMotionFilter::Finish()
{
    if (!processor)
        return;
    // The wait comes first so that the last callbacks have reached pending and the tallies before
    // both are posted.
    WaitForEvaluation();
    PostPending();
    PostSummary();
}

// From the region's own callback the library reports the evaluation that
// made the callback. Without every block evaluated, the evaluation stops at
// the blocks that decide (the report's complete is then 0).
bool CKestMotionFilter::ReadBlocks(int32_t regionId, RegionBlockReport& report) const
{
    CKestBaseVideoProcessor* source = reportSource.load();
    if (!source)
        return false;
    report = RegionBlockReport();
    report.size = sizeof(RegionBlockReport);
    report.regionId = regionId;
    int32_t result = source->GetParam(VP_PARAM_REGION_BLOCKS, &report);
    // A too small buffer still counts as an answer, since PostEvent uses only the block count, the
    // first and last positions and the complete flag.
    return result == S_OK || result == VP_E_BUFFER_TOO_SMALL;
}

void CKestMotionFilter::OnCallback(int32_t regionId, int64_t ticks, int32_t state)
{
    Event event;
    event.regionId = regionId;
    event.motion = state != 0;
    event.stamp.ticks = ticks;
    // Read now, as the report belongs to the evaluation behind this callback, and before
    // eventMutex is taken, so the library is not called with the lock held.
    event.reported = ReadBlocks(regionId, event.blocks);
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        if (!accepting)
            return;
        // A region without a tally sorts after all the known ones of the same buffer.
        event.slot = tallies.size();
        for (size_t i = 0; i < tallies.size(); ++i) {
            if (tallies[i].id == regionId) {
                ++tallies[i].events;
                tallies[i].motion = event.motion;
                event.slot = i;
            }
        }
        // The newest buffer with that time: times may repeat.
        for (size_t back = 1; back <= std::min(remembered, stamps.size()); ++back) {
            // Adding the size first keeps the unsigned subtraction from wrapping: with 512 stamps,
            // nextStamp 3 and back 5 give entry 510.
            const FrameStamp& s = stamps[(nextStamp + stamps.size() - back) % stamps.size()];
            if (s.ticks == ticks) {
                event.stamp = s;
                break;
            }
        }
        if (deferEvents) {
            pending.push_back(event);
            return;
        }
    }
    // Posted without the lock, because a synchronous bus handler runs inside the call and may
    // itself call into the filter.
    PostEvent(event);
}

// Held events are posted in buffer order and, within a buffer, in the order
// of the region properties, so an offline run posts the same sequence every
// time.
void CKestMotionFilter::PostPending()
{
    std::vector<Event> events;
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        events.swap(pending);
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        // Buffer and slot pairs (7,1), (7,0), (6,1) come out as (6,1), (7,0), (7,1). The stable
        // sort keeps events equal in both in the order they arrived.
        return a.stamp.index != b.stamp.index ? a.stamp.index < b.stamp.index : a.slot < b.slot;
    });
    for (const Event& event : events)
        PostEvent(event);
}

void CKestMotionFilter::PostEvent(const Event& event)
{
    // A time the buffer lacks is posted as GST_CLOCK_TIME_NONE, the largest 64-bit value, so
    // receivers must check for it.
    GstStructure* s = gst_structure_new(
        "kestmotion", "region", G_TYPE_INT, event.regionId, "motion", G_TYPE_BOOLEAN,
        event.motion ? TRUE : FALSE, "frame", G_TYPE_UINT64, event.stamp.index, "pts",
        G_TYPE_UINT64, event.stamp.pts, "running-time", G_TYPE_UINT64, event.stamp.runningTime,
        "stream-time", G_TYPE_UINT64, event.stamp.streamTime, nullptr);
    // Where the evaluation that changed the state found failing blocks (none
    // for a change to still); a library without the report leaves them out.
    const RegionBlockReport& b = event.blocks;
    if (event.reported)
        gst_structure_set(s, "failing-blocks", G_TYPE_UINT, b.failingBlocks, "first-column",
                          G_TYPE_UINT, b.firstColumn, "first-row", G_TYPE_UINT, b.firstRow,
                          "last-column", G_TYPE_UINT, b.lastColumn, "last-row", G_TYPE_UINT,
                          b.lastRow, "all-blocks", G_TYPE_BOOLEAN, b.complete ? TRUE : FALSE,
                          nullptr);
    // The message takes over the structure and the post takes over the message, so nothing is
    // freed here.
    gst_element_post_message(owner, gst_message_new_element(GST_OBJECT(owner), s));
}

void CKestMotionFilter::PostSummary()
{
    GValue regions = G_VALUE_INIT;
    g_value_init(&regions, GST_TYPE_ARRAY);
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        for (const Tally& tally : tallies) {
            GValue item = G_VALUE_INIT;
            g_value_init(&item, GST_TYPE_STRUCTURE);
            GstStructure* r = RegionSummary(tally.id, tally.events, tally.motion);
            // This stores a copy, so the original is freed next. The append then takes the item's
            // contents, which must not be unset afterwards.
            gst_value_set_structure(&item, r);
            gst_structure_free(r);
            gst_value_array_append_and_take_value(&regions, &item);
        }
    }
    GstStructure* s =
        gst_structure_new("kestmotion-summary", "frames", G_TYPE_UINT64, framesFed, "refused",
                          G_TYPE_UINT64, framesRefused, "waits", G_TYPE_UINT64, waitCount, "live",
                          G_TYPE_BOOLEAN, upstreamLive ? TRUE : FALSE, nullptr);
    // Ownership of the array moves into the structure, so regions needs no unset.
    gst_structure_take_value(s, "regions", &regions);
    gst_element_post_message(owner, gst_message_new_element(GST_OBJECT(owner), s));
}

} // namespace kest_gst
