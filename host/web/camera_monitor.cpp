/*
 * Collects what the feeding side tells about frames, regions and events, and hands copies of it to
 * readers. Two groups of data have a lock each: stateMutex covers layout, frames, region states
 * and events, pictureMutex the newest picture and the encoded one. NoteFrame has to come before
 * NoteReport and NoteChange for the same frame, since both look the frame up by its media time. A
 * picture moves by swaps from staging to latest to encoding, and its JPEG then serves later
 * requests until a newer frame is copied.
 */
#include "camera_monitor.h"

#include <algorithm>
#include <chrono>
#include <sys/stat.h>

namespace kest_web {
namespace {

int64_t SteadyMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t UnixMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool SameGrid(const kest_tool::BlockGrid& a, const kest_tool::BlockGrid& b)
{
    return a.columns == b.columns && a.rows == b.rows && a.blockWidth == b.blockWidth &&
           a.blockHeight == b.blockHeight;
}

bool RegularFile(const std::string& path)
{
    struct stat info;
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

CameraMonitor::CameraMonitor(const MonitorLimits& monitorLimits) : limits(monitorLimits) {}

void CameraMonitor::SetSource(std::string description, bool isLive)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    input = std::move(description);
    live = isLive;
}

void CameraMonitor::SetLayout(uint32_t frameWidth, uint32_t frameHeight,
                              std::vector<RegionLayout> layouts)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    width = frameWidth;
    height = frameHeight;
    // Each region starts over: motion state, report and heat map are dropped even if the grid is
    // the same. Events stay.
    regions.clear();
    for (RegionLayout& region : layouts) {
        RegionState state;
        state.setTicks = lastMediaTicks;
        state.heat = BlockHeat(uint32_t(region.grid.Blocks()));
        state.layout = std::move(region);
        regions.push_back(std::move(state));
    }
    // Also raised by SetRegion, so a reader of Info can tell that the regions it holds are out of
    // date.
    ++layout;
}

void CameraMonitor::SetRegion(RegionLayout region)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    RegionState* state = FindRegion(region.id);
    if (!state)
        return;
    // Has to come before the layout is replaced below, as it needs the old grid. Equal block
    // counts are not enough: 40 by 30 and 30 by 40 both give 1200, but the same index is then
    // another place in the picture.
    if (!SameGrid(state->layout.grid, region.grid))
        state->heat = BlockHeat(uint32_t(region.grid.Blocks()));
    state->layout = std::move(region);
    state->setTicks = lastMediaTicks;
    state->motion = false;
    state->changed = false;
    // With no report present, the next NoteReport is taken even if its time equals that of the old
    // one.
    state->report = ReportView();
    ++layout;
}

void CameraMonitor::NoteFrame(const FrameStamp& stamp)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    frames.push_back(stamp);
    while (frames.size() > limits.framesKept)
        frames.pop_front();
    framesHandedOver = stamp.sequence + 1;
    lastMediaTicks = stamp.mediaTicks;
}

bool CameraMonitor::PictureDue() const
{
    // Before the first request the deadline is 0, so nothing is copied. The last copy starts at
    // INT64_MIN / 2, which makes the first one due at once and can still be subtracted from now
    // without overflow.
    const int64_t now = SteadyMicros();
    const int64_t spacing = int64_t(limits.pictureSpacingMs) * 1000;
    return now < wantedUntilMicros.load(std::memory_order_relaxed) &&
           now - lastCopyMicros.load(std::memory_order_relaxed) >= spacing;
}

void CameraMonitor::OfferPicture(const uint8_t* yuy2, uint32_t pitch, uint32_t frameWidth,
                                 uint32_t frameHeight, const FrameStamp& stamp)
{
    if (!PictureDue())
        return;
    lastCopyMicros.store(SteadyMicros(), std::memory_order_relaxed);
    // Fills staging without a lock; pictureMutex is held for the swap, which also gives staging
    // the old buffer to fill next time.
    TakeLuma(yuy2, pitch, frameWidth, frameHeight, staging);
    std::lock_guard<std::mutex> lock(pictureMutex);
    std::swap(staging, latest);
    latestStamp = stamp;
    latestFresh = true;
}

const FrameStamp* CameraMonitor::FrameWithTime(int64_t mediaTicks) const
{
    // Searches from the newest, so of two frames with the same media time the later one is found.
    // The pointer holds only while stateMutex is held and frames is unchanged.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        if (it->mediaTicks == mediaTicks)
            return &*it;
    }
    return nullptr;
}

CameraMonitor::RegionState* CameraMonitor::FindRegion(int32_t regionId)
{
    for (RegionState& region : regions) {
        if (region.layout.id == regionId)
            return &region;
    }
    return nullptr;
}

const CameraMonitor::RegionState* CameraMonitor::FindRegion(int32_t regionId) const
{
    for (const RegionState& region : regions) {
        if (region.layout.id == regionId)
            return &region;
    }
    return nullptr;
}

void CameraMonitor::NoteReport(int32_t regionId, const kest_tool::FailingBlocks& blocks)
{
    if (blocks.time == INT64_MAX)
        return; // no evaluation yet
    std::lock_guard<std::mutex> lock(stateMutex);
    RegionState* region = FindRegion(regionId);
    // The same evaluation can be read again after later frames; without this test its failures
    // would enter the heat map twice.
    if (!region || (region->report.present && region->report.blocks.time == blocks.time))
        return;
    ReportView& report = region->report;
    report.present = true;
    report.blocks.time = blocks.time;
    report.blocks.blocks = blocks.blocks;
    report.blocks.failing = blocks.failing;
    report.blocks.box = blocks.box;
    report.blocks.complete = blocks.complete;
    report.blocks.bitmap.assign(blocks.bitmap.begin(), blocks.bitmap.end());
    const FrameStamp* frame = FrameWithTime(blocks.time);
    // Both fields are 0 when the frame is no longer among the limits.framesKept last ones.
    report.sequence = frame ? frame->sequence : 0;
    report.arrivalUnixMicros = frame ? frame->arrivalUnixMicros : 0;
    // A report with another number of blocks is still shown but not counted, as its block numbers
    // belong to another grid.
    if (blocks.blocks == region->heat.Blocks())
        region->heat.Add(blocks.time, blocks);
}

uint64_t CameraMonitor::NoteChange(int32_t regionId, bool motion, int64_t mediaTicks,
                                   const kest_tool::FailingBlocks* where, bool& frameKnown,
                                   uint64_t& frame)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    EventRecord record;
    EventView& view = record.view;
    view.id = ++lastEventId;
    view.regionId = regionId;
    view.motion = motion;
    view.mediaTicks = mediaTicks;
    view.unixMicros = UnixMicros();
    if (const FrameStamp* stamp = FrameWithTime(mediaTicks)) {
        view.frameKnown = true;
        view.frame = stamp->sequence;
    }
    if (where) {
        view.hasBlocks = true;
        view.failing = where->failing;
        view.box = where->box;
    }
    // An unknown region still gives an event, just without a region name.
    if (RegionState* region = FindRegion(regionId)) {
        view.regionName = region->layout.name;
        region->motion = motion;
        region->changed = true;
        region->changedTicks = mediaTicks;
        region->changedUnixMicros = view.unixMicros;
    }
    frameKnown = view.frameKnown;
    frame = view.frame;
    events.push_back(std::move(record));
    while (events.size() > limits.eventsKept)
        events.pop_front();
    return lastEventId;
}

// Does nothing when the event has already been dropped from the deque.
void CameraMonitor::AttachFile(uint64_t eventId, MediaKind kind, std::string path,
                               std::string contentType)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    for (EventRecord& record : events) {
        if (record.view.id != eventId)
            continue;
        // The path stays in the record and the view just gets a flag; EventMedia is the way to the
        // file.
        MediaFile& file = kind == MediaKind::kSnapshot ? record.snapshot : record.clip;
        file.path = std::move(path);
        file.contentType = std::move(contentType);
        (kind == MediaKind::kSnapshot ? record.view.snapshot : record.view.clip) = true;
        return;
    }
}

CameraInfo CameraMonitor::Info() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    CameraInfo info;
    info.width = width;
    info.height = height;
    info.input = input;
    info.live = live;
    info.framesHandedOver = framesHandedOver;
    info.lastMediaTicks = lastMediaTicks;
    info.layout = layout;
    info.lastEventId = lastEventId;
    return info;
}

bool CameraMonitor::Picture(PictureFrame& picture)
{
    // Set before the picture is fetched, so even a request that finds none starts the copying.
    // With the default of 3 s, asking once a second keeps it going, and it stops 3 s after the
    // last request.
    wantedUntilMicros.store(SteadyMicros() + int64_t(limits.viewerSeconds) * 1000000,
                            std::memory_order_relaxed);
    // Taken before pictureMutex, and not taken by OfferPicture: encoding holds up other requests
    // but not the feeding thread.
    std::lock_guard<std::mutex> encoderLock(encodeMutex);
    return EncodeLatest(picture);
}

// Under encodeMutex: a frame copied since the last picture is encoded once,
// outside pictureMutex, and every later request gets the same bytes.
bool CameraMonitor::EncodeLatest(PictureFrame& picture)
{
    FrameStamp stamp;
    {
        std::lock_guard<std::mutex> lock(pictureMutex);
        if (!latestFresh) {
            picture = cached;
            return cached.jpeg != nullptr;
        }
        std::swap(latest, encoding);
        stamp = latestStamp;
        // Cleared before the encoding, which may fail; then the previous picture is handed out
        // until another frame is copied.
        latestFresh = false;
    }
    auto jpeg = std::make_shared<std::string>();
    std::string error;
    const bool encoded = encoder.Encode(encoding, *jpeg, error);
    std::lock_guard<std::mutex> lock(pictureMutex);
    if (encoded) {
        cached.jpeg = std::move(jpeg);
        cached.sequence = stamp.sequence;
        cached.mediaTicks = stamp.mediaTicks;
        cached.arrivalUnixMicros = stamp.arrivalUnixMicros;
        cached.width = encoding.width;
        cached.height = encoding.height;
    }
    // Each new picture gets a string of its own, so a reader can go on using this JPEG after
    // cached has moved on.
    picture = cached;
    return cached.jpeg != nullptr;
}

std::vector<RegionView> CameraMonitor::Regions(bool withMaps) const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    std::vector<RegionView> views;
    views.reserve(regions.size());
    for (const RegionState& region : regions) {
        RegionView view;
        view.id = region.layout.id;
        view.grid = region.layout.grid;
        if (withMaps) {
            view.name = region.layout.name;
            view.settings = region.layout.settings;
            view.map = region.layout.map;
        }
        view.watched = region.layout.watched;
        view.setTicks = region.setTicks;
        view.motion = region.motion;
        view.changed = region.changed;
        view.changedTicks = region.changedTicks;
        view.changedUnixMicros = region.changedUnixMicros;
        view.report = region.report;
        views.push_back(std::move(view));
    }
    return views;
}

bool CameraMonitor::Heat(int32_t regionId, uint32_t windowSeconds, HeatMap& heat) const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    const RegionState* region = FindRegion(regionId);
    if (!region)
        return false;
    heat.columns = region->layout.grid.columns;
    heat.rows = region->layout.grid.rows;
    // Example: with 4 buckets kept, a request for 300 s is answered for 40 s, and windowSeconds
    // says so.
    heat.windowSeconds = std::min(windowSeconds, region->heat.WindowSecondsMax());
    region->heat.Sum(heat.windowSeconds, heat.failures, heat.evaluations, heat.coveredSeconds);
    return true;
}

std::vector<EventView> CameraMonitor::Events(size_t limit) const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    std::vector<EventView> views;
    for (auto it = events.rbegin(); it != events.rend() && views.size() < limit; ++it)
        views.push_back(it->view);
    return views;
}

bool CameraMonitor::EventMedia(uint64_t eventId, MediaKind kind, MediaFile& file) const
{
    {
        // The lock covers the lookup alone. The file system is asked after its release, so a slow
        // disk does not hold up the feeding thread.
        std::lock_guard<std::mutex> lock(stateMutex);
        auto it = std::find_if(events.begin(), events.end(), [&](const EventRecord& record) {
            return record.view.id == eventId;
        });
        if (it == events.end())
            return false;
        file = kind == MediaKind::kSnapshot ? it->snapshot : it->clip;
    }
    // A file that is still being written, or was removed since, is not there.
    return RegularFile(file.path);
}

} // namespace kest_web
