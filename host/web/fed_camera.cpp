/*
 * Joins the thread that feeds frames to the processor with the threads that ask for changes. Apply
 * queues a request and sleeps; the feeding thread takes it up at the end of FrameHandedOver, makes
 * the change in Carry and wakes the caller with the outcome. Start comes first, as it fills ids
 * and lets Apply queue; Finish ends that and answers what still waits. A region's index in ids is
 * also its index in reports and layouts, and the context that Changed is called with. mutex is
 * released before calls to the monitor or the processor.
 */
#include "fed_camera.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "output_file.h"
#include "region_map.h"

namespace kest_web {

FedCamera::FedCamera(FedCameraSettings cameraSettings, RegionChanger& regionChanger)
    : settings(std::move(cameraSettings)), changer(regionChanger)
{
}

std::string FedCamera::RegionName(int32_t id) const
{
    for (const auto& named : settings.regionNames) {
        if (named.first == id && !named.second.empty())
            return named.second;
    }
    return "region " + std::to_string(id);
}

RegionLayout FedCamera::LayoutOf(const kest_tool::FittedRegion& region) const
{
    RegionLayout layout;
    layout.id = region.options.id;
    layout.name = RegionName(region.options.id);
    layout.settings = region.options;
    // Reads width and height, so the caller holds mutex and has set them first.
    layout.grid = kest_tool::GridOf(region.options, width, height);
    layout.map = region.map;
    layout.watched = region.fits;
    return layout;
}

void FedCamera::Start(const std::string& input, bool live, uint32_t frameWidth,
                      uint32_t frameHeight, const std::vector<kest_tool::FittedRegion>& regions)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        ids.clear();
        for (const kest_tool::FittedRegion& region : regions)
            ids.push_back(region.options.id);
    }
    reports.assign(regions.size(), kest_tool::FailingBlocks());
    Monitor().SetSource(input, live);
    SizeChanged(frameWidth, frameHeight, regions);
    std::lock_guard<std::mutex> lock(mutex);
    // Set last: until the layouts are in place, Apply refuses instead of queueing a change.
    feeding = true;
}

void FedCamera::SizeChanged(uint32_t frameWidth, uint32_t frameHeight,
                            const std::vector<kest_tool::FittedRegion>& regions)
{
    std::vector<RegionLayout> fitted;
    {
        std::lock_guard<std::mutex> lock(mutex);
        width = frameWidth;
        height = frameHeight;
        // The regions have to come in the order given to Start, since Carry writes to layouts at
        // the index it found in ids.
        layouts.clear();
        for (const kest_tool::FittedRegion& region : regions)
            layouts.push_back(LayoutOf(region));
        fitted = layouts;
    }
    Monitor().SetLayout(frameWidth, frameHeight, std::move(fitted));
}

void FedCamera::FrameHandedOver(CKestBaseVideoProcessor& processor, const uint8_t* yuy2,
                                uint32_t pitch, uint32_t frameWidth, uint32_t frameHeight,
                                const FrameStamp& stamp)
{
    CameraMonitor& monitor = Monitor();
    monitor.NoteFrame(stamp);
    monitor.OfferPicture(yuy2, pitch, frameWidth, frameHeight, stamp);
    // Each region has its own entry in reports, so a bitmap once grown is used again for the next
    // frame. A result other than S_OK leaves the monitor's last report as it was.
    for (size_t i = 0; i < ids.size(); ++i) {
        // A region that does not fit the size is not in the processor.
        if (kest_tool::ReadFailingBlocks(processor, ids[i], reports[i]) == S_OK)
            monitor.NoteReport(ids[i], reports[i]);
    }
    // Comes last, so the reports above are read before a change replaces the region they describe.
    RunPending();
}

void FedCamera::RunPending()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!pending.empty()) {
        std::shared_ptr<Pending> next = pending.front();
        pending.pop_front();
        next->stage = Pending::Stage::kRunning;
        // Carry locks mutex itself, and one thread cannot lock a std::mutex twice. Others can also
        // queue requests meanwhile, which this loop then picks up.
        lock.unlock();
        Outcome outcome = Carry(next->change);
        lock.lock();
        next->outcome = std::move(outcome);
        next->stage = Pending::Stage::kDone;
        done.notify_all();
    }
}

// Feeding thread: the only one that changes the processor's regions.
Outcome FedCamera::Carry(const RegionChange& change)
{
    size_t context = ids.size();
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == change.regionId)
            context = i;
    }
    if (context == ids.size())
        return Outcome::Refusal(Outcome::Code::kNotFound,
                                "no region " + std::to_string(change.regionId));
    RegionLayout layout;
    {
        std::lock_guard<std::mutex> lock(mutex);
        layout.grid = kest_tool::GridOf(change.settings, width, height);
    }
    // Map entries go by block number, so a map of 3600 entries is refused once the grid has 1200
    // blocks.
    if (change.map.size() != layout.grid.Blocks())
        return Outcome::Refusal(
            Outcome::Code::kConflict,
            "the frame size changed since the page read the region; read it again");
    std::string error;
    // The copies in layouts and in the monitor are replaced after this succeeds, so a failed
    // change leaves them describing the old region.
    if (!changer.ReplaceRegion(context, change.settings, change.map, error))
        return Outcome::Refusal(Outcome::Code::kFailed, error);
    layout.id = change.regionId;
    layout.name = RegionName(change.regionId);
    layout.settings = change.settings;
    layout.map = change.map;
    layout.watched = true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        layouts[context] = layout;
    }
    Monitor().SetRegion(std::move(layout));
    return Outcome::Success();
}

Outcome FedCamera::Apply(const RegionChange& change)
{
    auto request = std::make_shared<Pending>();
    request->change = change;
    std::unique_lock<std::mutex> lock(mutex);
    if (!feeding)
        return Outcome::Refusal(Outcome::Code::kUnavailable,
                                "the input has ended: nothing is changed now");
    pending.push_back(request);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(kApplyWaitSeconds);
    // The deadline is for leaving the queue. A request still queued then is erased under the same
    // lock, so it cannot be carried out after the caller was told that nothing changed. One that
    // is running cannot be called back, so the second wait has no deadline.
    done.wait_until(lock, deadline, [&] { return request->stage != Pending::Stage::kQueued; });
    if (request->stage == Pending::Stage::kQueued) {
        pending.erase(std::find(pending.begin(), pending.end(), request));
        return Outcome::Refusal(
            Outcome::Code::kUnavailable,
            "no frame came for " + std::to_string(kApplyWaitSeconds) +
                " s, and a change is made between two frames: nothing was changed");
    }
    // Once it runs, the library's answer is near.
    done.wait(lock, [&] { return request->stage == Pending::Stage::kDone; });
    return request->outcome;
}

void FedCamera::Finish()
{
    std::lock_guard<std::mutex> lock(mutex);
    feeding = false;
    // A request that is already running has left pending and gets its outcome from RunPending.
    for (const std::shared_ptr<Pending>& request : pending) {
        request->outcome =
            Outcome::Refusal(Outcome::Code::kUnavailable, "the input ended: nothing was changed");
        request->stage = Pending::Stage::kDone;
    }
    pending.clear();
    done.notify_all();
}

int32_t FedCamera::RegionIdOf(uint64_t context) const
{
    std::lock_guard<std::mutex> lock(mutex);
    // A context outside ids gives -1, and Changed then records no event.
    return context < ids.size() ? ids[context] : -1;
}

FedCamera::Noted FedCamera::Changed(uint64_t context, int64_t time, int32_t state,
                                    const kest_tool::FailingBlocks* where)
{
    Noted noted;
    const int32_t id = RegionIdOf(context);
    if (id < 0)
        return noted;
    noted.eventId =
        Monitor().NoteChange(id, state != 0, time, where, noted.frameKnown, noted.frame);
    return noted;
}

Outcome FedCamera::Save(int32_t regionId, SavedRegion& saved)
{
    if (settings.saveDir.empty())
        return Outcome::Refusal(Outcome::Code::kConflict, settings.noSaveReason);
    RegionLayout layout;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const RegionLayout& candidate : layouts) {
            if (candidate.id == regionId) {
                // Copied under the lock, so the files can be written without holding up the
                // feeding thread.
                layout = candidate;
                found = true;
            }
        }
    }
    if (!found)
        return Outcome::Refusal(Outcome::Code::kNotFound, "no region " + std::to_string(regionId));
    std::error_code failed;
    std::filesystem::create_directories(settings.saveDir, failed);
    // Made absolute, so the map path in the spec does not depend on the working directory.
    const std::filesystem::path folder = std::filesystem::absolute(settings.saveDir, failed);
    // Example: the name door and region 2 give door-region2.map and door-region2.region.
    const std::string stem =
        (folder / (settings.name + "-region" + std::to_string(regionId))).string();
    kest_tool::RegionOptions region = layout.settings;
    region.hasRect = false; // the map says which blocks are tested
    region.mapPath = stem + ".map";
    saved.mapFile = region.mapPath;
    saved.specFile = stem + ".region";
    saved.spec = kest_tool::RegionSpecText(region);
    std::string error;
    // The map goes first, so no spec is written when the map it names could not be.
    if (!kest_tool::WriteFileWhole(saved.mapFile, kest_tool::MapText(layout.map, layout.grid),
                                   error) ||
        !kest_tool::WriteFileWhole(saved.specFile, saved.spec + "\n", error))
        return Outcome::Refusal(Outcome::Code::kFailed, error);
    return Outcome::Success();
}

} // namespace kest_web
